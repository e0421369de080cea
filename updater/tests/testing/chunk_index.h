#pragma once
// Chunked objects for the tests: incompressible pack-like content, the chunk index the
// publisher writes for an object, and that index on a feed folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/chunks.h"

namespace kbo::testing {

namespace fs = std::filesystem;

// `size` incompressible bytes, the same for the same seed on every platform.
std::string incompressible(size_t size, uint64_t seed);

// The chunks ChunkCutter cuts `content` into, and their index record.
std::vector<Chunk> chunks_of(std::string_view content);
std::string chunk_index_of(std::string_view content);

// Writes the index of `content` (or `index` as given) at feed/chunks/{sha256 of content}.
void write_chunk_index(const fs::path& feed, std::string_view content);
void write_chunk_index(const fs::path& feed, std::string_view content, std::string_view index);

}  // namespace kbo::testing
