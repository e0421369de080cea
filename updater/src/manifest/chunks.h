#pragma once
// Content-defined chunks of an object and their index on the feed.
//
// An object of at least k_chunk_index_min_object bytes may have an index at
// "chunks/{sha256}" (layout.h): the lengths and SHA-256 digests of the chunks that
// ChunkCutter cuts it into. The index is a hint, not signed: a launcher takes the chunks
// it already holds from disk, fetches the rest and still checks the assembled object
// against its entry's digest.
//
// Index version 2, all integers little-endian:
//   4 bytes  magic "KBCI"
//   1 byte   version, 2
//   4 bytes  number of chunks n
//   4 bytes  number of groups g
//   g times  group record: 4 bytes number of chunks, 4 bytes length in bytes, 32 bytes
//            SHA-256 of the group's chunk records as they stand below
//   n times  chunk record: 4 bytes chunk length, 32 bytes SHA-256 of the chunk
// Offsets are not stored: chunk i starts where chunk i-1 ended, the first at 0, and the
// groups take the chunks in order. A group ends after a chunk whose SHA-256 begins with a
// byte whose low six bits are zero (one in 64), after k_chunk_group_max_chunks chunks, or
// with the last chunk. Groups follow the content as chunks do, so a launcher that groups
// its own chunks the same way finds every unchanged stretch from the group records alone
// and asks for the chunk records of the other groups only (their place follows from the
// counts before them).
//
// Cut of version 2: a windowed gear hash of 16 bits over the last 16 bytes. The table is
// T[b] = L[b & 15] ^ H[b >> 4], where L[0..15] are the first 16 and H[0..15] the next 16
// outputs of SplitMix64 seeded with 0x6b626f2d63686e6b ("kbo-chnk"), each cut to its low
// 16 bits. The hash at the byte at p is v(p) = sum over j = 0..15 of T[byte[p - j]] << j,
// modulo 2^16. A chunk ends after the first of its bytes where it holds at least
// k_chunk_min_bytes and the top 14 bits of v are zero while it is shorter than
// k_chunk_avg_bytes, the top 11 bits from there on; a chunk of k_chunk_max_bytes ends
// regardless, and the stream's end ends the last chunk.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sha256.h"

namespace kbo {

// Fixed cut parameters of index version 2 (windowed gear hash, normalised cut).
inline constexpr uint32_t k_chunk_min_bytes = 2 * 1024;
inline constexpr uint32_t k_chunk_avg_bytes = 8 * 1024;
inline constexpr uint32_t k_chunk_max_bytes = 64 * 1024;
// An object of at least this many bytes gets a chunk index on the feed.
inline constexpr uint64_t k_chunk_index_min_object = 1024 * 1024;

// The index record's fixed parts (see above).
inline constexpr std::string_view k_chunk_index_magic = "KBCI";
inline constexpr unsigned char k_chunk_index_version = 2;
inline constexpr size_t k_chunk_index_header_bytes = 13;
inline constexpr size_t k_chunk_group_record_bytes = 40;
inline constexpr size_t k_chunk_record_bytes = 36;
// The most chunks a group holds: it bounds a group's length (64 MiB) and what a launcher
// asks for to learn one changed group.
inline constexpr uint32_t k_chunk_group_max_chunks = 1024;

// Why an index was not taken. The launcher drops the index on any of them and fetches
// the whole object.
inline constexpr std::string_view k_chunk_index_oversize = "Chunk-Index zu groß.";
inline constexpr std::string_view k_chunk_index_truncated = "Chunk-Index unvollständig.";
inline constexpr std::string_view k_chunk_index_bad_magic = "Kein Chunk-Index.";
inline constexpr std::string_view k_chunk_index_bad_version = "Unbekannte Chunk-Index-Version: {}";
inline constexpr std::string_view k_chunk_index_too_many = "Chunk-Index mit zu vielen Abschnitten: {}";
inline constexpr std::string_view k_chunk_index_bad_groups = "Chunk-Index mit ungültigen Gruppen: {}";
inline constexpr std::string_view k_chunk_group_bad_count = "Gruppe {} mit ungültiger Abschnittszahl: {}";
inline constexpr std::string_view k_chunk_group_mismatch = "Gruppe {} passt nicht zu ihren Abschnitten.";
inline constexpr std::string_view k_chunk_too_short = "Abschnitt {} kürzer als erlaubt: {} Bytes";
inline constexpr std::string_view k_chunk_too_long = "Abschnitt {} länger als erlaubt: {} Bytes";
inline constexpr std::string_view k_chunk_lengths_mismatch = "Abschnittslängen passen nicht zur Objektgröße.";

// How a cutter finds its cuts (manifest/chunk_cut.h): every path cuts the same.
enum class CutPath : uint8_t;

struct Chunk {
    uint64_t offset = 0;
    uint32_t length = 0;
    std::array<unsigned char, 32> sha256{};
};

// Cuts a byte stream into content-defined chunks and hashes each one.
class ChunkCutter {
public:
    // A cutter on the fastest path this processor runs.
    ChunkCutter();

    // The next bytes of the stream; every chunk they complete is appended to `out`.
    void update(std::span<const unsigned char> bytes, std::vector<Chunk>& out);
    // The end of the stream: the last chunk, when bytes remain.
    void finish(std::vector<Chunk>& out);

private:
    friend ChunkCutter make_chunk_cutter(CutPath path);
    explicit ChunkCutter(CutPath path);

    // The first position of `bytes` in [from, to) where the current chunk may end;
    // `avg_at` is the first position at which the chunk has reached the average. `to`
    // when there is none.
    size_t find_cut(std::span<const unsigned char> bytes, size_t from, size_t to, size_t avg_at) const;
    void keep_tail(std::span<const unsigned char> bytes);
    void cut(std::vector<Chunk>& out);

    CutPath m_path;
    platform::Sha256 m_hash;
    uint64_t m_chunk_offset = 0;
    uint32_t m_chunk_length = 0;
    // The stream's last 15 bytes before the current piece: the window of its first bytes.
    std::array<unsigned char, 15> m_tail{};
};

// A group of consecutive chunks (see above), as the index records it.
struct ChunkGroup {
    uint64_t offset = 0;       // where its first chunk starts in the object
    uint64_t first_chunk = 0;  // the number of chunks before it
    uint32_t count = 0;
    uint32_t length = 0;
    std::array<unsigned char, 32> sha256{};  // of its chunk records
};

// Groups a stream of chunks, given in order, as the index does.
class ChunkGrouper {
public:
    // The next chunk; a group it ends is appended to `out`.
    void add(const Chunk& chunk, std::vector<ChunkGroup>& out);
    // The end of the chunks: the last group, when chunks remain.
    void finish(std::vector<ChunkGroup>& out);

private:
    void close(std::vector<ChunkGroup>& out);

    platform::Sha256 m_hash;
    ChunkGroup m_group;
};

// The groups of a whole list of chunks, as ChunkGrouper gives them.
std::vector<ChunkGroup> group_chunks(std::span<const Chunk> chunks);

// The fixed head of an index: its counts and, for a launcher reading it in parts, the
// size of the whole record they imply.
struct ChunkIndexHead {
    uint32_t chunks = 0;
    uint32_t groups = 0;

    uint64_t groups_end() const { return k_chunk_index_header_bytes + uint64_t{groups} * k_chunk_group_record_bytes; }
    uint64_t size() const { return groups_end() + uint64_t{chunks} * k_chunk_record_bytes; }
    // Where the records of the chunks from `first_chunk` on begin.
    uint64_t records_at(uint64_t first_chunk) const { return groups_end() + first_chunk * k_chunk_record_bytes; }
};

struct ChunkIndex {
    std::vector<ChunkGroup> groups;
    std::vector<Chunk> chunks;
};

// The index record of an object's chunks, as the feed stores it (compact, versioned).
std::string encode_chunk_index(std::span<const Chunk> chunks);
// The largest index an object of `object_size` bytes can have (the read limit).
uint64_t chunk_index_limit(uint64_t object_size);
// The smallest index it can have: chunks of the maximum, groups of the most chunks. A
// range request within it never reaches past the end of a well-formed index.
uint64_t chunk_index_least(uint64_t object_size);

// The index read in parts, each strictly against the object's size. The head: a wrong
// magic or version, a record shorter than the head, more chunks than the object can
// have, more groups than chunks or none for chunks, or an `index_size` other than the
// counts give (or above the limit): an error.
Result<ChunkIndexHead> parse_chunk_index_head(std::span<const unsigned char> bytes, uint64_t index_size,
                                              uint64_t object_size);
// The group records, `bytes` exactly those of `head`: a group of no chunks or more than
// k_chunk_group_max_chunks, a length its count cannot have, counts or lengths that do not
// add up to the head's and the object's: an error.
Result<std::vector<ChunkGroup>> parse_chunk_groups(std::span<const unsigned char> bytes, const ChunkIndexHead& head,
                                                   uint64_t object_size);
// The chunk records of `groups` (consecutive groups of one index), `bytes` exactly
// theirs: a chunk shorter than the minimum (the object's last excepted) or longer than
// the maximum, lengths that do not add up to their group's, records whose digest is not
// their group's: an error.
Result<std::vector<Chunk>> parse_chunk_records(std::span<const unsigned char> bytes,
                                               std::span<const ChunkGroup> groups, uint64_t object_size);
// A whole index: its head, groups and chunks, with every rule above.
Result<ChunkIndex> parse_chunk_index(std::span<const unsigned char> bytes, uint64_t object_size);

}  // namespace kbo
