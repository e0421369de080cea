#include "testing/chunk_index.h"

#include <random>

#include "manifest/layout.h"
#include "manifest/release.h"
#include "testing/testing.h"

namespace kbo::testing {

std::string incompressible(size_t size, uint64_t seed) {
    // mt19937_64's output is fixed by the standard.
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = generator();
        for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
    return bytes;
}

std::vector<Chunk> chunks_of(std::string_view content) {
    ChunkCutter cutter;
    std::vector<Chunk> chunks;
    cutter.update({reinterpret_cast<const unsigned char*>(content.data()), content.size()}, chunks);
    cutter.finish(chunks);
    return chunks;
}

std::string chunk_index_of(std::string_view content) { return encode_chunk_index(chunks_of(content)); }

void write_chunk_index(const fs::path& feed, std::string_view content) {
    write_chunk_index(feed, content, chunk_index_of(content));
}

void write_chunk_index(const fs::path& feed, std::string_view content, std::string_view index) {
    write_file(feed / feed_chunk_index_path(sha256_hex(content)), index);
}

}  // namespace kbo::testing
