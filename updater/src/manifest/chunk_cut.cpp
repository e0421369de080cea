// The cut of ChunkCutter (chunks.h, "Cut of version 2") and the paths that find it.

#include "manifest/chunk_cut.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#define KBO_CUT_AVX2 1
#include <immintrin.h>
#endif

namespace kbo {
namespace {

// Bytes in the hash's window: v at a byte depends on it and the 15 before it.
constexpr size_t k_window = 16;
constexpr size_t k_tail = k_window - 1;
// The top 14 bits while a chunk is shorter than the average (a cut is rarer), the top 11
// from there on (a cut comes sooner), which narrows the spread of chunk lengths. The later
// mask's bits are among the earlier's: a position passing the first passes the second.
constexpr uint32_t k_mask_before_avg = 0xfffc;
constexpr uint32_t k_mask_after_avg = 0xffe0;

// The table T[b] = L[b & 15] ^ H[b >> 4] and its two nibble tables, split into their low
// and high bytes as pshufb looks them up. SplitMix64 gives well-spread values from one
// documented seed, so the publisher tool and every launcher build derive the same table.
struct GearTables {
    std::array<uint16_t, 256> table{};
    std::array<unsigned char, 16> low_lo{}, low_hi{}, high_lo{}, high_hi{};
};

constexpr GearTables make_gear_tables() {
    std::array<uint16_t, 32> outputs{};
    uint64_t state = 0x6b626f2d63686e6bULL;
    for (auto& value : outputs) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = static_cast<uint16_t>(z ^ (z >> 31));
    }
    GearTables tables;
    for (size_t i = 0; i < 16; ++i) {
        tables.low_lo[i] = static_cast<unsigned char>(outputs[i] & 0xff);
        tables.low_hi[i] = static_cast<unsigned char>(outputs[i] >> 8);
        tables.high_lo[i] = static_cast<unsigned char>(outputs[16 + i] & 0xff);
        tables.high_hi[i] = static_cast<unsigned char>(outputs[16 + i] >> 8);
    }
    for (size_t b = 0; b < 256; ++b) tables.table[b] = static_cast<uint16_t>(outputs[b & 15] ^ outputs[16 + (b >> 4)]);
    return tables;
}
constexpr GearTables k_gear = make_gear_tables();

// The mask a candidate at `pos` must pass: the chunk reaches the average at `avg_at`.
inline uint32_t mask_at(size_t pos, size_t avg_at) { return pos < avg_at ? k_mask_before_avg : k_mask_after_avg; }

// The first position in [from, to) of `d` whose hash passes its mask, or `to`; the 15
// bytes before `from` must be readable. Rolling the 15 bytes before the first position
// makes the rolling hash exact there: older bytes have been shifted out of its 16 bits.
size_t scan_scalar(const unsigned char* d, size_t from, size_t to, size_t avg_at) {
    uint32_t v = 0;
    for (size_t i = from - k_tail; i < from; ++i) v = (v << 1) + k_gear.table[d[i]];
    const size_t split = std::clamp(avg_at, from, to);
    size_t pos = from;
    for (; pos < split; ++pos) {
        v = (v << 1) + k_gear.table[d[pos]];
        if ((v & k_mask_before_avg) == 0) return pos;
    }
    for (; pos < to; ++pos) {
        v = (v << 1) + k_gear.table[d[pos]];
        if ((v & k_mask_after_avg) == 0) return pos;
    }
    return to;
}

#ifdef KBO_CUT_AVX2

// Positions judged per block: the block's four passes run over buffers of this many
// lanes, so that a pass reads what the one before it stored long ago, and a cut early in a
// block wastes little.
constexpr size_t k_block = 512;
// Lanes before each buffer's first: the passes read up to 8 back from there.
constexpr size_t k_pad = 16;
constexpr size_t k_lanes = k_pad + k_block + k_window;

// The table values of 32 bytes, as 16-bit lanes in the bytes' order. pshufb looks up
// within each 128-bit half, and unpacking bytes into lanes interleaves within each half,
// so the qwords are first placed such that the unpacks give positions 0..15 and 16..31.
__attribute__((target("avx2"))) inline void lookup32(const unsigned char* bytes, uint16_t* out) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k_gear.low_lo.data())));
    const __m256i low_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k_gear.low_hi.data())));
    const __m256i high_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k_gear.high_lo.data())));
    const __m256i high_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k_gear.high_hi.data())));
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    x = _mm256_permute4x64_epi64(x, 0xd8);
    const __m256i lo = _mm256_and_si256(x, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    const __m256i t_lo = _mm256_xor_si256(_mm256_shuffle_epi8(low_lo, lo), _mm256_shuffle_epi8(high_lo, hi));
    const __m256i t_hi = _mm256_xor_si256(_mm256_shuffle_epi8(low_hi, lo), _mm256_shuffle_epi8(high_hi, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi8(t_lo, t_hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_unpackhi_epi8(t_lo, t_hi));
}

// The same for 16 bytes, in one 128-bit half.
__attribute__((target("avx2"))) inline void lookup16(const unsigned char* bytes, uint16_t* out) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i lo = _mm_and_si128(x, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    const auto table = [](const std::array<unsigned char, 16>& t) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
    };
    const __m128i t_lo = _mm_xor_si128(_mm_shuffle_epi8(table(k_gear.low_lo), lo), _mm_shuffle_epi8(table(k_gear.high_lo), hi));
    const __m128i t_hi = _mm_xor_si128(_mm_shuffle_epi8(table(k_gear.low_hi), lo), _mm_shuffle_epi8(table(k_gear.high_hi), hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(t_lo, t_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(t_lo, t_hi));
}

// One doubling pass over `count` lanes: dst[k] = src[k] + (src[k - back] << back), so that
// a sum over the last `back` bytes becomes one over the last 2 * back.
template <int back>
__attribute__((target("avx2"))) inline void double_window(const uint16_t* src, uint16_t* dst, size_t count) {
    for (size_t k = 0; k < count; k += 16) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k - back));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_add_epi16(cur, _mm256_slli_epi16(prev, back)));
    }
}

// scan_scalar's result, 32 positions at a time; the 16 bytes before `from` must be
// readable. A block of n positions from q takes the table values of the bytes from q - 16
// on into lanes 0..n+15 (lane 16 is q), doubles the window in four passes (1, 2, 4, 8
// bytes back; the first lanes sum over the zero pad and are never judged), tests the last
// pass against the later mask and judges the candidates in order against the mask their
// chunk length asks for. The rest of fewer than 32 positions goes to scan_scalar.
__attribute__((target("avx2"))) size_t scan_avx2(const unsigned char* d, size_t from, size_t to, size_t avg_at) {
    // Aligned by hand: the stack of a Windows build is not kept 32-byte aligned.
    uint16_t storage[2 * k_lanes + 16];
    const auto base = reinterpret_cast<uintptr_t>(storage);
    uint16_t* const a = storage + ((32 - base % 32) % 32) / sizeof(uint16_t);
    uint16_t* const b = a + k_lanes;
    std::fill(a, a + k_pad, uint16_t{0});
    std::fill(b, b + k_pad, uint16_t{0});
    uint16_t* const t = a + k_pad;
    uint16_t* const s = b + k_pad;
    const __m256i candidate_mask = _mm256_set1_epi16(static_cast<short>(k_mask_after_avg));
    const __m256i zero = _mm256_setzero_si256();

    size_t q = from;
    while (to - q >= 32) {
        const size_t n = std::min(k_block, (to - q) & ~size_t{31});
        const unsigned char* bytes = d + q - k_window;
        for (size_t k = 0; k < n; k += 32) lookup32(bytes + k, t + k);
        lookup16(bytes + n, t + n);
        double_window<1>(t, s, n + k_window);
        double_window<2>(s, t, n + k_window);
        double_window<4>(t, s, n + k_window);
        for (size_t k = k_window; k < n + k_window; k += 16) {
            const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
            const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k - 8));
            const __m256i v = _mm256_add_epi16(cur, _mm256_slli_epi16(prev, 8));
            const __m256i hit = _mm256_cmpeq_epi16(_mm256_and_si256(v, candidate_mask), zero);
            auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
            if (bits == 0) continue;
            alignas(16) uint16_t values[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 8), _mm256_extracti128_si256(v, 1));
            while (bits != 0) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(bits)) / 2;
                bits &= ~(uint32_t{3} << (2 * lane));
                const size_t pos = q + (k - k_window) + lane;
                if ((values[lane] & mask_at(pos, avg_at)) == 0) return pos;
            }
        }
        q += n;
    }
    return scan_scalar(d, q, to, avg_at);
}

#endif  // KBO_CUT_AVX2

bool processor_has_avx2() {
#ifdef KBO_CUT_AVX2
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace

bool cut_path_available(CutPath path) {
    switch (path) {
        case CutPath::scalar: return true;
        case CutPath::avx2: return processor_has_avx2();
    }
    return false;
}

CutPath best_cut_path() { return processor_has_avx2() ? CutPath::avx2 : CutPath::scalar; }

ChunkCutter make_chunk_cutter(CutPath path) { return ChunkCutter(path); }

uint16_t chunk_window_hash(std::span<const unsigned char, 16> window) {
    uint32_t v = 0;
    for (unsigned char byte : window) v = (v << 1) + k_gear.table[byte];
    return static_cast<uint16_t>(v);
}

ChunkCutter::ChunkCutter() : ChunkCutter(best_cut_path()) {}

ChunkCutter::ChunkCutter(CutPath path) : m_path(path) {}

size_t ChunkCutter::find_cut(std::span<const unsigned char> bytes, size_t from, size_t to, size_t avg_at) const {
    // The windows of the piece's first positions reach into the bytes before it: they are
    // judged over the kept tail joined to the piece's first bytes.
    if (from < k_window) {
        const size_t stop = std::min(to, k_window);
        unsigned char joined[k_tail + k_window];
        std::memcpy(joined, m_tail.data(), k_tail);
        std::memcpy(joined + k_tail, bytes.data(), stop);
        const size_t hit = scan_scalar(joined, k_tail + from, k_tail + stop, k_tail + avg_at) - k_tail;
        if (hit < stop || stop == to) return hit;
        from = stop;
    }
#ifdef KBO_CUT_AVX2
    if (m_path == CutPath::avx2) return scan_avx2(bytes.data(), from, to, avg_at);
#endif
    return scan_scalar(bytes.data(), from, to, avg_at);
}

void ChunkCutter::update(std::span<const unsigned char> bytes, std::vector<Chunk>& out) {
    const size_t size = bytes.size();
    size_t pos = 0;
    while (pos < size) {
        const size_t start = pos;
        uint32_t length = m_chunk_length;
        // A chunk's first bytes up to its minimum less one can never end it: they are
        // hashed, not judged.
        if (length < k_chunk_min_bytes - 1) {
            const size_t take = std::min<size_t>(size - pos, k_chunk_min_bytes - 1 - length);
            pos += take;
            length += static_cast<uint32_t>(take);
        }
        bool at_cut = false;
        if (pos < size) {
            // The byte at p makes the chunk length + (p - pos) + 1 long: the maximum bounds
            // the positions judged, the average picks the mask.
            const size_t to = pos + std::min<size_t>(size - pos, k_chunk_max_bytes - length);
            const size_t avg_at = pos + (k_chunk_avg_bytes - 1 - std::min(length, k_chunk_avg_bytes - 1));
            const size_t hit = find_cut(bytes, pos, to, avg_at);
            const size_t end = hit < to ? hit + 1 : to;
            length += static_cast<uint32_t>(end - pos);
            pos = end;
            at_cut = hit < to || length == k_chunk_max_bytes;
        }
        m_hash.update(bytes.subspan(start, pos - start));
        m_chunk_length = length;
        if (at_cut) cut(out);
    }
    keep_tail(bytes);
}

void ChunkCutter::keep_tail(std::span<const unsigned char> bytes) {
    if (bytes.size() >= k_tail) {
        std::memcpy(m_tail.data(), bytes.data() + bytes.size() - k_tail, k_tail);
        return;
    }
    std::memmove(m_tail.data(), m_tail.data() + bytes.size(), k_tail - bytes.size());
    std::memcpy(m_tail.data() + k_tail - bytes.size(), bytes.data(), bytes.size());
}

void ChunkCutter::finish(std::vector<Chunk>& out) {
    if (m_chunk_length > 0) cut(out);
}

void ChunkCutter::cut(std::vector<Chunk>& out) {
    out.push_back(Chunk{m_chunk_offset, m_chunk_length, m_hash.finish()});
    m_hash.reset();
    m_chunk_offset += m_chunk_length;
    m_chunk_length = 0;
}

}  // namespace kbo
