/*
 * Turns a list of content-defined chunks into a compact binary index and reads it back. The
 * writing side gathers chunks into groups, each sealed by a SHA-256 over its chunk records, then
 * emits header, group records and chunk records in that order. The reading side goes through the
 * same three stages: the head yields the counts, the counts size the group table, and the groups
 * supply the offsets and digests against which the chunk records are checked. Offsets are never
 * stored; both sides rebuild them by summing lengths, so a parse succeeds only when the lengths
 * add up exactly.
 */
#include "manifest/chunks.h"

#include <algorithm>
#include <cstring>

namespace kbo {
namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would reach the sign bit. The bytes 01 02 00 00 read as 513 whatever the host's byte order.
uint32_t read_le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}


void append_digest(std::string& out, const std::array<unsigned char, 32>& digest) {
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Every chunk but the last holds at least the minimum, so an object has at most this many.
uint64_t max_chunk_count(uint64_t object_size) {
    // Rounds up by testing the remainder, since adding the minimum less one first could wrap for
    // sizes near 2^64.
    return object_size / k_chunk_min_bytes + (object_size % k_chunk_min_bytes != 0 ? 1 : 0);
}

// One in 64 chunks ends a group: the low six bits of its digest's first byte are zero.
bool ends_group(const Chunk& chunk) { return (chunk.sha256[0] & 0x3f) == 0; }

std::array<unsigned char, 4> le32(uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

void append_le32(std::string& out, uint32_t value) {
    const std::array<unsigned char, 4> bytes = le32(value);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Boundaries depend on chunk digests, not on positions, so after a local edit the grouping falls
// back into step at the next chunk that ends a group. The count limit closes a group in which no
// such digest turns up.
void ChunkGrouper::add(const Chunk& chunk, std::vector<ChunkGroup>& out) {
    if (m_group.count == 0) m_group.offset = chunk.offset;
    // Length then digest, exactly the bytes encode_chunk_index writes for a chunk:
    // parse_chunk_records hashes the raw records and compares the result with this digest.
    // Changing the order or width here breaks every index.
    m_hash.update(le32(chunk.length));
    m_hash.update(chunk.sha256);
    ++m_group.count;
    m_group.length += chunk.length;
    if (ends_group(chunk) || m_group.count == k_chunk_group_max_chunks) close(out);
}

// Closes the group still open after the last chunk. Without chunks nothing is open, so an empty
// object has no groups.
void ChunkGrouper::finish(std::vector<ChunkGroup>& out) {
    if (m_group.count > 0) close(out);
}

void ChunkGrouper::close(std::vector<ChunkGroup>& out) {
    m_group.sha256 = m_hash.finish();
    out.push_back(m_group);
    m_hash.reset();
    // The next group starts where this one ended, in bytes and in chunk number, with its count,
    // length and digest cleared.
    m_group = ChunkGroup{m_group.offset + m_group.length, m_group.first_chunk + m_group.count, 0, 0, {}};
}

std::vector<ChunkGroup> group_chunks(std::span<const Chunk> chunks) {
    ChunkGrouper grouper;
    std::vector<ChunkGroup> groups;
    for (const Chunk& chunk : chunks) grouper.add(chunk, groups);
    grouper.finish(groups);
    return groups;
}

std::string encode_chunk_index(std::span<const Chunk> chunks) {
    const std::vector<ChunkGroup> groups = group_chunks(chunks);

    std::string out;
    out.reserve(k_chunk_index_header_bytes + groups.size() * k_chunk_group_record_bytes +
                chunks.size() * k_chunk_record_bytes);
    out.append(k_chunk_index_magic);
    out.push_back(static_cast<char>(k_chunk_index_version));
    append_le32(out, static_cast<uint32_t>(chunks.size()));
    append_le32(out, static_cast<uint32_t>(groups.size()));
    // Only count, length and digest are written; a group's offset and first chunk follow from the
    // groups before it.
    for (const ChunkGroup& group : groups) {
        append_le32(out, group.count);
        append_le32(out, group.length);
        append_digest(out, group.sha256);
    }
    for (const Chunk& chunk : chunks) {
        append_le32(out, chunk.length);
        append_digest(out, chunk.sha256);
    }
    return out;
}

// The largest index an object can have: every chunk at the minimum length and alone in its group.
uint64_t chunk_index_limit(uint64_t object_size) {
    // At most 2^53 chunks, each with at most one group: no overflow for any object size.
    return k_chunk_index_header_bytes + max_chunk_count(object_size) * (k_chunk_group_record_bytes + k_chunk_record_bytes);
}

// The opposite bound: every chunk at the maximum length and every group full, both rounded up. An
// object one byte longer than the maximum chunk already needs two chunks.
uint64_t chunk_index_least(uint64_t object_size) {
    const uint64_t chunks = object_size / k_chunk_max_bytes + (object_size % k_chunk_max_bytes != 0 ? 1 : 0);
    const uint64_t groups = chunks / k_chunk_group_max_chunks + (chunks % k_chunk_group_max_chunks != 0 ? 1 : 0);
    return k_chunk_index_header_bytes + groups * k_chunk_group_record_bytes + chunks * k_chunk_record_bytes;
}

// `index_size` is the size of the whole index, while `bytes` need hold only its header, so an
// index can be refused before the rest is at hand.
Result<ChunkIndexHead> parse_chunk_index_head(std::span<const unsigned char> bytes, uint64_t index_size,
                                              uint64_t object_size) {
    if (index_size > chunk_index_limit(object_size)) return Error::msg(k_chunk_index_oversize);
    if (bytes.size() < k_chunk_index_header_bytes || index_size < k_chunk_index_header_bytes) {
        return Error::msg(k_chunk_index_truncated);
    }
    if (std::memcmp(bytes.data(), k_chunk_index_magic.data(), k_chunk_index_magic.size()) != 0) {
        return Error::msg(k_chunk_index_bad_magic);
    }
    const unsigned char version = bytes[k_chunk_index_magic.size()];
    if (version != k_chunk_index_version) {
        return Error::msg(k_chunk_index_bad_version, {std::to_string(version)});
    }
    ChunkIndexHead head;
    head.chunks = read_le32(bytes.data() + k_chunk_index_magic.size() + 1);
    head.groups = read_le32(bytes.data() + k_chunk_index_magic.size() + 5);
    if (head.chunks > max_chunk_count(object_size)) {
        return Error::msg(k_chunk_index_too_many, {std::to_string(head.chunks)});
    }
    // A group holds at least one chunk, so groups cannot outnumber chunks, and either count is
    // zero only when both are.
    if (head.groups > head.chunks || (head.groups == 0) != (head.chunks == 0)) {
        return Error::msg(k_chunk_index_bad_groups, {std::to_string(head.groups)});
    }
    if (index_size < head.size()) return Error::msg(k_chunk_index_truncated);
    if (index_size > head.size()) return Error::msg(k_chunk_index_oversize);
    return head;
}

Result<std::vector<ChunkGroup>> parse_chunk_groups(std::span<const unsigned char> bytes, const ChunkIndexHead& head,
                                                   uint64_t object_size) {
    if (bytes.size() != uint64_t{head.groups} * k_chunk_group_record_bytes) return Error::msg(k_chunk_index_truncated);
    std::vector<ChunkGroup> groups;
    groups.reserve(head.groups);
    ChunkGroup next;
    const unsigned char* p = bytes.data();
    for (uint32_t i = 0; i < head.groups; ++i, p += k_chunk_group_record_bytes) {
        ChunkGroup group = next;
        group.count = read_le32(p);
        group.length = read_le32(p + 4);
        std::memcpy(group.sha256.data(), p + 8, group.sha256.size());
        // Earlier passes kept the running chunk count within `head.chunks`, so the subtraction
        // cannot wrap. Refusing a zero count here also protects `group.count - 1` below.
        if (group.count == 0 || group.count > k_chunk_group_max_chunks || group.count > head.chunks - group.first_chunk) {
            return Error::msg(k_chunk_group_bad_count, {std::to_string(i), std::to_string(group.count)});
        }
        // Chunks of the minimum but the last, or all of the maximum: no other length fits.
        const uint64_t shortest = uint64_t{group.count - 1} * k_chunk_min_bytes + 1;
        const uint64_t longest = uint64_t{group.count} * k_chunk_max_bytes;
        // A group of 3 chunks must span from twice the minimum plus 1 up to three times the
        // maximum. The remaining object size cannot wrap either, as each earlier group had to fit
        // in it.
        if (group.length < shortest || group.length > longest || group.length > object_size - group.offset) {
            return Error::msg(k_chunk_lengths_mismatch);
        }
        groups.push_back(group);
        next = ChunkGroup{group.offset + group.length, group.first_chunk + group.count, 0, 0, {}};
    }
    // The loop stops groups from claiming too many chunks; this catches them claiming too few.
    if (next.first_chunk != head.chunks) {
        return Error::msg(k_chunk_index_bad_groups, {std::to_string(head.groups)});
    }
    if (next.offset != object_size) return Error::msg(k_chunk_lengths_mismatch);
    return groups;
}

// Takes the records of exactly the given groups, joined in the same order. Offsets and chunk
// numbers come from each group, and the last chunk is recognised by the object's end, not by the
// end of the span.
Result<std::vector<Chunk>> parse_chunk_records(std::span<const unsigned char> bytes,
                                               std::span<const ChunkGroup> groups, uint64_t object_size) {
    uint64_t count = 0;
    for (const ChunkGroup& group : groups) count += group.count;
    if (bytes.size() != count * k_chunk_record_bytes) return Error::msg(k_chunk_index_truncated);
    std::vector<Chunk> chunks;
    chunks.reserve(count);
    const unsigned char* p = bytes.data();
    for (const ChunkGroup& group : groups) {
        platform::Sha256 records;
        // The group's digest is checked over its raw records before any of their fields is used.
        records.update({p, uint64_t{group.count} * k_chunk_record_bytes});
        if (records.finish() != group.sha256) {
            return Error::msg(k_chunk_group_mismatch, {std::to_string(&group - groups.data())});
        }
        uint64_t offset = group.offset;
        for (uint32_t i = 0; i < group.count; ++i, p += k_chunk_record_bytes) {
            Chunk chunk;
            chunk.offset = offset;
            chunk.length = read_le32(p);
            std::memcpy(chunk.sha256.data(), p + 4, chunk.sha256.size());
            const uint64_t number = group.first_chunk + i;
            const bool last = offset + chunk.length == object_size;
            if (chunk.length > k_chunk_max_bytes) {
                return Error::msg(k_chunk_too_long, {std::to_string(number), std::to_string(chunk.length)});
            }
            // Only the chunk that ends the object may be shorter than the minimum, and even that
            // one may not be empty.
            if (chunk.length == 0 || (chunk.length < k_chunk_min_bytes && !last)) {
                return Error::msg(k_chunk_too_short, {std::to_string(number), std::to_string(chunk.length)});
            }
            // Keeps `offset` from passing the group's end, so this difference never wraps. In a
            // group of 5000 bytes, a chunk of 3000 leaves 2000, and a following one of 2500 is
            // refused.
            if (chunk.length > group.offset + group.length - offset) return Error::msg(k_chunk_lengths_mismatch);
            offset += chunk.length;
            chunks.push_back(chunk);
        }
        if (offset != group.offset + group.length) return Error::msg(k_chunk_lengths_mismatch);
    }
    return chunks;
}

// The head goes first because it requires the index size to match its counts exactly, which places
// both subspans within `bytes`.
Result<ChunkIndex> parse_chunk_index(std::span<const unsigned char> bytes, uint64_t object_size) {
    KBO_TRY_ASSIGN(const ChunkIndexHead head, parse_chunk_index_head(bytes, bytes.size(), object_size));
    ChunkIndex index;
    KBO_TRY_ASSIGN(index.groups, parse_chunk_groups(bytes.subspan(k_chunk_index_header_bytes, head.groups_end() -
                                                                                                 k_chunk_index_header_bytes),
                                                    head, object_size));
    KBO_TRY_ASSIGN(index.chunks, parse_chunk_records(bytes.subspan(head.groups_end()), index.groups, object_size));
    return index;
}

}  // namespace kbo
