#include "manifest/chunks.h"

#include <algorithm>
#include <cstring>

namespace kbo {
namespace {

// SplitMix64 gives well-spread table values from one documented seed, so the publisher tool
// and every launcher build derive the same table without a 2 KiB literal to mistype.
constexpr std::array<uint64_t, 256> make_gear_table() {
    std::array<uint64_t, 256> table{};
    uint64_t state = 0x6b626f2d63686e6bULL;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<uint64_t, 256> k_gear = make_gear_table();

// The shift-left gear hash carries more history in its higher bits (bit k depends on the
// last k + 1 bytes), so the masks take high bits, below the top one (see scan): 17 bits
// before the average (a cut is rarer), 15 after it (a cut comes sooner), which narrows
// the spread of chunk lengths. The later mask's bits are among the earlier's, so a
// position that passes the earlier mask cuts in any chunk it falls in past the minimum.
// Two bits either side of 16 (18 and 14) cut more evenly but lost more: after an edit the
// two streams' chunk starts differ, a position then passes or fails depending on which
// mask applies, and mismatched cuts ran on for several chunks (8 assets of 128 KiB
// replaced in an 8 MiB file: 1.88 MiB of new chunks against 1.73 with 17 and 15 bits).
constexpr uint64_t k_mask_before_avg = ((uint64_t{1} << 17) - 1) << 46;
constexpr uint64_t k_mask_after_avg = ((uint64_t{1} << 15) - 1) << 48;

// The table shifted by one, for the first byte of each pair in scan.
constexpr std::array<uint64_t, 256> make_shifted_gear_table() {
    std::array<uint64_t, 256> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = k_gear[i] << 1;
    return table;
}
constexpr std::array<uint64_t, 256> k_gear_shifted = make_shifted_gear_table();

// Scans bytes[pos, stop) for a cut; returns the position after the cutting byte, or
// `stop`, keeping the hash in `h` when no cut was found. Two bytes a round, as FastCDC
// does: (h << 2) + (gear[a] << 1) is the hash after byte a shifted by one, which the mask
// shifted by one tests as well (no mask holds the top bit, so nothing is lost); adding
// gear[b] then gives the hash after byte b. The chain that limits the loop is one shift
// and one add per two bytes, and every position can still cut.
inline size_t scan(const unsigned char* bytes, size_t pos, size_t stop, uint64_t mask, uint64_t& h, bool& found) {
    const uint64_t mask_shifted = mask << 1;
    uint64_t hash = h;
    while (pos + 2 <= stop) {
        const uint64_t a = k_gear_shifted[bytes[pos]];
        const uint64_t pair = a + k_gear[bytes[pos + 1]];
        const uint64_t shifted = hash << 2;
        hash = shifted + pair;
        if (((shifted + a) & mask_shifted) == 0) {
            found = true;  // the cut resets the hash: no need to keep it
            return pos + 1;
        }
        pos += 2;
        if ((hash & mask) == 0) {
            found = true;
            return pos;
        }
    }
    if (pos < stop) {
        hash = (hash << 1) + k_gear[bytes[pos++]];
        if ((hash & mask) == 0) found = true;
    }
    h = hash;
    return pos;
}

uint32_t read_le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void append_le32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Every chunk but the last holds at least the minimum, so an object has at most this many.
uint64_t max_chunk_count(uint64_t object_size) {
    return object_size / k_chunk_min_bytes + (object_size % k_chunk_min_bytes != 0 ? 1 : 0);
}

}  // namespace

size_t ChunkCutter::advance(std::span<const unsigned char> bytes, size_t pos, bool& at_cut) {
    const unsigned char* data = bytes.data();
    const size_t size = bytes.size();
    uint32_t length = m_chunk_length;
    at_cut = false;
    // The first minimum bytes of a chunk can never end it: they are hashed, not rolled.
    if (length < k_chunk_min_bytes) {
        const size_t take = std::min<size_t>(size - pos, k_chunk_min_bytes - length);
        pos += take;
        length += static_cast<uint32_t>(take);
    }
    if (length >= k_chunk_min_bytes && pos < size) {
        if (length < k_chunk_avg_bytes) {
            const size_t stop = pos + std::min<size_t>(size - pos, k_chunk_avg_bytes - length);
            const size_t end = scan(data, pos, stop, k_mask_before_avg, m_gear, at_cut);
            length += static_cast<uint32_t>(end - pos);
            pos = end;
        }
        if (!at_cut && length >= k_chunk_avg_bytes && pos < size) {
            const size_t stop = pos + std::min<size_t>(size - pos, k_chunk_max_bytes - length);
            const size_t end = scan(data, pos, stop, k_mask_after_avg, m_gear, at_cut);
            length += static_cast<uint32_t>(end - pos);
            pos = end;
        }
    }
    if (length == k_chunk_max_bytes) at_cut = true;
    m_chunk_length = length;
    return pos;
}

void ChunkCutter::update(std::span<const unsigned char> bytes, std::vector<Chunk>& out) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t start = pos;
        bool at_cut = false;
        pos = advance(bytes, pos, at_cut);
        m_hash.update(bytes.subspan(start, pos - start));
        if (at_cut) cut(out);
    }
}

void ChunkCutter::finish(std::vector<Chunk>& out) {
    if (m_chunk_length > 0) cut(out);
}

void ChunkCutter::cut(std::vector<Chunk>& out) {
    out.push_back(Chunk{m_chunk_offset, m_chunk_length, m_hash.finish()});
    m_hash = platform::Sha256();
    m_chunk_offset += m_chunk_length;
    m_chunk_length = 0;
    m_gear = 0;
}

std::string encode_chunk_index(std::span<const Chunk> chunks) {
    std::string out;
    out.reserve(k_chunk_index_header_bytes + chunks.size() * k_chunk_index_entry_bytes);
    out.append(k_chunk_index_magic);
    out.push_back(static_cast<char>(k_chunk_index_version));
    append_le32(out, static_cast<uint32_t>(chunks.size()));
    for (const Chunk& chunk : chunks) {
        append_le32(out, chunk.length);
        out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
    }
    return out;
}

uint64_t chunk_index_limit(uint64_t object_size) {
    // At most 2^50 chunks of 36 bytes: no overflow for any object size.
    return k_chunk_index_header_bytes + max_chunk_count(object_size) * k_chunk_index_entry_bytes;
}

Result<std::vector<Chunk>> parse_chunk_index(std::span<const unsigned char> bytes, uint64_t object_size) {
    if (bytes.size() > chunk_index_limit(object_size)) return Error::msg(k_chunk_index_oversize);
    if (bytes.size() < k_chunk_index_header_bytes) return Error::msg(k_chunk_index_truncated);
    if (std::memcmp(bytes.data(), k_chunk_index_magic.data(), k_chunk_index_magic.size()) != 0) {
        return Error::msg(k_chunk_index_bad_magic);
    }
    const unsigned char version = bytes[k_chunk_index_magic.size()];
    if (version != k_chunk_index_version) {
        return Error::msg(k_chunk_index_bad_version, {std::to_string(version)});
    }
    const uint64_t count = read_le32(bytes.data() + k_chunk_index_magic.size() + 1);
    if (count > max_chunk_count(object_size)) {
        return Error::msg(k_chunk_index_too_many, {std::to_string(count)});
    }
    const uint64_t expected_bytes = k_chunk_index_header_bytes + count * k_chunk_index_entry_bytes;
    if (bytes.size() < expected_bytes) return Error::msg(k_chunk_index_truncated);
    if (bytes.size() > expected_bytes) return Error::msg(k_chunk_index_oversize);

    std::vector<Chunk> chunks;
    chunks.reserve(count);
    uint64_t offset = 0;
    const unsigned char* p = bytes.data() + k_chunk_index_header_bytes;
    for (uint64_t i = 0; i < count; ++i, p += k_chunk_index_entry_bytes) {
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = read_le32(p);
        const bool last = i + 1 == count;
        if (chunk.length > k_chunk_max_bytes) {
            return Error::msg(k_chunk_too_long, {std::to_string(i), std::to_string(chunk.length)});
        }
        if (chunk.length == 0 || (chunk.length < k_chunk_min_bytes && !last)) {
            return Error::msg(k_chunk_too_short, {std::to_string(i), std::to_string(chunk.length)});
        }
        if (chunk.length > object_size - offset) return Error::msg(k_chunk_lengths_mismatch);
        offset += chunk.length;
        std::memcpy(chunk.sha256.data(), p + 4, chunk.sha256.size());
        chunks.push_back(chunk);
    }
    if (offset != object_size) return Error::msg(k_chunk_lengths_mismatch);
    return chunks;
}

}  // namespace kbo
