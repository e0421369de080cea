#pragma once
// Content-defined chunks of an object and their index on the feed.
//
// An object of at least k_chunk_index_min_object bytes may have an index at
// "chunks/{sha256}" (layout.h): the lengths and SHA-256 digests of the chunks that
// ChunkCutter cuts it into. The index is a hint, not signed: a launcher takes the chunks
// it already holds from disk, fetches the rest and still checks the assembled object
// against its entry's digest.
//
// Index version 1, all integers little-endian:
//   4 bytes  magic "KBCI"
//   1 byte   version, 1
//   4 bytes  number of chunks n
//   n times  4 bytes chunk length, 32 bytes SHA-256 of the chunk
// Offsets are not stored: chunk i starts where chunk i-1 ended, the first at 0.
//
// Cut of version 1: a gear hash h = (h << 1) + gear[byte] over the bytes of a chunk from
// its k_chunk_min_bytes-th on (the first k_chunk_min_bytes bytes are never rolled; h starts
// at 0 there). Below k_chunk_avg_bytes a chunk ends after a byte where bits 46 to 62 of h
// are all zero, from there on where bits 48 to 62 are; a chunk of k_chunk_max_bytes
// ends regardless, and the stream's end ends the last chunk. gear[i] is the (i+1)-th
// output of SplitMix64 seeded with 0x6b626f2d63686e6b ("kbo-chnk").

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sha256.h"

namespace kbo {

// Fixed cut parameters of index version 1 (gear hash, FastCDC-style normalised cut).
inline constexpr uint32_t k_chunk_min_bytes = 16 * 1024;
inline constexpr uint32_t k_chunk_avg_bytes = 64 * 1024;
inline constexpr uint32_t k_chunk_max_bytes = 256 * 1024;
// An object of at least this many bytes gets a chunk index on the feed.
inline constexpr uint64_t k_chunk_index_min_object = 1024 * 1024;

// The index record's fixed parts (see above).
inline constexpr std::string_view k_chunk_index_magic = "KBCI";
inline constexpr unsigned char k_chunk_index_version = 1;
inline constexpr size_t k_chunk_index_header_bytes = 9;
inline constexpr size_t k_chunk_index_entry_bytes = 36;

// Why an index was not taken. The launcher drops the index on any of them and fetches
// the whole object.
inline constexpr std::string_view k_chunk_index_oversize = "Chunk-Index zu groß.";
inline constexpr std::string_view k_chunk_index_truncated = "Chunk-Index unvollständig.";
inline constexpr std::string_view k_chunk_index_bad_magic = "Kein Chunk-Index.";
inline constexpr std::string_view k_chunk_index_bad_version = "Unbekannte Chunk-Index-Version: {}";
inline constexpr std::string_view k_chunk_index_too_many = "Chunk-Index mit zu vielen Abschnitten: {}";
inline constexpr std::string_view k_chunk_too_short = "Abschnitt {} kürzer als erlaubt: {} Bytes";
inline constexpr std::string_view k_chunk_too_long = "Abschnitt {} länger als erlaubt: {} Bytes";
inline constexpr std::string_view k_chunk_lengths_mismatch = "Abschnittslängen passen nicht zur Objektgröße.";

struct Chunk {
    uint64_t offset = 0;
    uint32_t length = 0;
    std::array<unsigned char, 32> sha256{};
};

// Cuts a byte stream into content-defined chunks and hashes each one.
class ChunkCutter {
public:
    // The next bytes of the stream; every chunk they complete is appended to `out`.
    void update(std::span<const unsigned char> bytes, std::vector<Chunk>& out);
    // The end of the stream: the last chunk, when bytes remain.
    void finish(std::vector<Chunk>& out);

private:
    // Rolls the current chunk on from `pos` to its cut or the end of `bytes`; returns
    // where it stopped and whether the chunk ends there. Nothing is hashed.
    size_t advance(std::span<const unsigned char> bytes, size_t pos, bool& at_cut);
    void cut(std::vector<Chunk>& out);

    platform::Sha256 m_hash;
    uint64_t m_chunk_offset = 0;
    uint32_t m_chunk_length = 0;
    uint64_t m_gear = 0;
};

// The index record of an object's chunks, as the feed stores it (compact, versioned).
std::string encode_chunk_index(std::span<const Chunk> chunks);
// The largest index an object of `object_size` bytes can have (the read limit).
uint64_t chunk_index_limit(uint64_t object_size);
// Reads an index strictly against the object's size: a wrong version, a truncated or
// oversize record, too many chunks, a chunk shorter than the minimum (the last excepted) or
// longer than the maximum, lengths that do not add up to `object_size` exactly: an error.
Result<std::vector<Chunk>> parse_chunk_index(std::span<const unsigned char> bytes, uint64_t object_size);

}  // namespace kbo
