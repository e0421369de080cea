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

// Positions each half of a ymm register judges per block (see scan_avx2): each block
// costs a step of 16 bytes to start its streams, and a cut wastes what the other stream
// judged past it, half a block on average. In the cutting pass 64 to 512 measured alike;
// scanning alone over memory, 1024 ran a fifth slower than 128 or 256.
constexpr size_t k_half_block = 256;

struct NibbleTables {
    __m256i low_lo, low_hi, high_lo, high_hi, nibble;
};

__attribute__((target("avx2"), always_inline)) inline __m256i both_halves(const std::array<unsigned char, 16>& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

__attribute__((target("avx2"), always_inline)) inline NibbleTables nibble_tables() {
    return {both_halves(k_gear.low_lo), both_halves(k_gear.low_hi), both_halves(k_gear.high_lo),
            both_halves(k_gear.high_hi), _mm256_set1_epi8(0x0f)};
}

// The table values of 16 bytes from `low` in the low halves and 16 from `high` in the high
// halves, as 16-bit lanes: the first 8 of each in `first`, the next 8 in `second`.
__attribute__((target("avx2"), always_inline)) inline void table_values(const NibbleTables& tables,
                                                                        const unsigned char* low,
                                                                        const unsigned char* high, __m256i& first,
                                                                        __m256i& second) {
    const __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    const __m256i lo = _mm256_and_si256(x, tables.nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), tables.nibble);
    const __m256i t_lo =
        _mm256_xor_si256(_mm256_shuffle_epi8(tables.low_lo, lo), _mm256_shuffle_epi8(tables.high_lo, hi));
    const __m256i t_hi =
        _mm256_xor_si256(_mm256_shuffle_epi8(tables.low_hi, lo), _mm256_shuffle_epi8(tables.high_hi, hi));
    first = _mm256_unpacklo_epi8(t_lo, t_hi);
    second = _mm256_unpackhi_epi8(t_lo, t_hi);
}

// The rolling state of one doubling chain: the previous vector of each pass.
struct Doubling {
    __m256i t, s2, s4, s8;
};

// The hash at the 8 positions of `t` (table values, 16-bit lanes) in each half, from the 8
// before them kept in `d`: each pass adds the sum over as many bytes further back, shifted
// by as many bits, so the sum over the last 1 byte becomes one over 2, 4, 8 and 16 bytes.
// alignr shifts lanes within each half, so the two halves are two independent streams.
// The shifts by 1 and 2 bits are additions, which more of the processor's vector units
// run than shifts.
__attribute__((target("avx2"), always_inline)) inline __m256i double_window(Doubling& d, __m256i t) {
    const __m256i back1 = _mm256_alignr_epi8(t, d.t, 14);
    const __m256i s2 = _mm256_add_epi16(t, _mm256_add_epi16(back1, back1));
    const __m256i back2 = _mm256_alignr_epi8(s2, d.s2, 12);
    const __m256i back2_twice = _mm256_add_epi16(back2, back2);
    const __m256i s4 = _mm256_add_epi16(s2, _mm256_add_epi16(back2_twice, back2_twice));
    const __m256i s8 = _mm256_add_epi16(s4, _mm256_slli_epi16(_mm256_alignr_epi8(s4, d.s4, 8), 4));
    const __m256i v = _mm256_add_epi16(s8, _mm256_slli_epi16(d.s8, 8));
    d = Doubling{t, s2, s4, s8};
    return v;
}

// The first candidate of one half (0 or 1) among the positions of `v` (8 lanes a half,
// the first at `first`) that `bits` (two bits a lane, as movemask gives them) marks, judged
// against the mask of its position; `none` when none passes.
__attribute__((target("avx2"), always_inline)) inline size_t judge(__m256i v, uint32_t bits, unsigned half,
                                                                   size_t first, size_t avg_at, size_t none) {
    bits = (bits >> (16 * half)) & 0xffff;
    if (bits == 0) return none;
    alignas(16) uint16_t values[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(values),
                    half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
    while (bits != 0) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(bits)) / 2;
        bits &= ~(uint32_t{3} << (2 * lane));
        if ((values[lane] & mask_at(first + lane, avg_at)) == 0) return first + lane;
    }
    return none;
}

// scan_scalar's result, 32 positions at a time; the 16 bytes before `from` must be
// readable. A block of 2m positions from q is judged as two streams, [q, q + m) in the
// low halves of the registers and [q + m, q + 2m) in the high halves, 16 bytes of each a
// step: nibble lookups (pshufb) give the table values, unpacked into 16-bit lanes, and
// double_window their hashes. Each stream first runs over the 16 bytes before it, whose
// hashes are not judged, so that every judged hash is exact. Candidates of the later mask
// are judged in order against the mask their chunk length asks for; a cut in the low
// stream ends the scan, one in the high stream once the low stream has none. The rest of
// fewer than 32 positions goes to scan_scalar.
__attribute__((target("avx2"))) size_t scan_avx2(const unsigned char* d, size_t from, size_t to, size_t avg_at) {
    const NibbleTables tables = nibble_tables();
    const __m256i candidate_mask = _mm256_set1_epi16(static_cast<short>(k_mask_after_avg));
    const __m256i candidate_most = _mm256_set1_epi16(static_cast<short>(~k_mask_after_avg & 0xffff));
    const __m256i all_lanes = _mm256_set1_epi8(-1);
    const __m256i zero = _mm256_setzero_si256();
    size_t q = from;
    while (to - q >= 32) {
        const size_t m = std::min(k_half_block, (to - q) / 32 * 16);
        const unsigned char* low = d + q;
        const unsigned char* high = d + q + m;
        Doubling chain{zero, zero, zero, zero};
        __m256i first, second;
        table_values(tables, low - k_window, high - k_window, first, second);
        double_window(chain, first);
        double_window(chain, second);
        size_t high_cut = to;
        for (size_t k = 0; k < m; k += 16) {
            table_values(tables, low + k, high + k, first, second);
            const __m256i v_first = double_window(chain, first);
            const __m256i v_second = double_window(chain, second);
            // A candidate's hash is at most 31 (its top 11 bits are zero): one test for both.
            const __m256i least = _mm256_max_epu16(_mm256_min_epu16(v_first, v_second), candidate_most);
            if (_mm256_testz_si256(_mm256_cmpeq_epi16(least, candidate_most), all_lanes)) continue;
            const auto bits_first = static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_and_si256(v_first, candidate_mask), zero)));
            const auto bits_second = static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_and_si256(v_second, candidate_mask), zero)));
            size_t cut = judge(v_first, bits_first, 0, q + k, avg_at, to);
            if (cut == to) cut = judge(v_second, bits_second, 0, q + k + 8, avg_at, to);
            if (cut != to) return cut;
            if (high_cut == to) high_cut = judge(v_first, bits_first, 1, q + m + k, avg_at, to);
            if (high_cut == to) high_cut = judge(v_second, bits_second, 1, q + m + k + 8, avg_at, to);
        }
        if (high_cut != to) return high_cut;
        q += 2 * m;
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

// A path the processor cannot run falls back to the scalar one, which cuts the same.
ChunkCutter::ChunkCutter(CutPath path) : m_path(cut_path_available(path) ? path : CutPath::scalar) {}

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
    if (bytes.empty()) return;  // an empty span may have no data to copy from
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
