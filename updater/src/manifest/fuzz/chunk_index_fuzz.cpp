// Fuzz target: parse_chunk_index on arbitrary bytes. The first 8 bytes (little-endian)
// are the object's size, the rest the index. An accepted index must tile the object
// exactly within the chunk bounds, its groups must tile the chunks, and writing it again
// must give the same bytes when its groups end where the format ends them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "manifest/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t object_size = 0;
    for (int i = 0; i < 8; ++i) object_size |= uint64_t{data[i]} << (8 * i);
    const std::span<const unsigned char> index(data + 8, size - 8);
    const auto read = kbo::parse_chunk_index(index, object_size);
    if (!read.ok()) return 0;
    if (index.size() > kbo::chunk_index_limit(object_size)) std::abort();
    const std::vector<kbo::Chunk>& chunks = read->chunks;
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const kbo::Chunk& chunk = chunks[i];
        if (chunk.offset != offset || chunk.length == 0 || chunk.length > kbo::k_chunk_max_bytes) std::abort();
        if (i + 1 < chunks.size() && chunk.length < kbo::k_chunk_min_bytes) std::abort();
        offset += chunk.length;
    }
    if (offset != object_size) std::abort();
    uint64_t first = 0;
    for (const kbo::ChunkGroup& group : read->groups) {
        if (group.first_chunk != first || group.count == 0 || group.count > kbo::k_chunk_group_max_chunks) std::abort();
        if (group.offset != chunks[first].offset) std::abort();
        first += group.count;
    }
    if (first != chunks.size()) std::abort();
    // The groups a publisher would write for these chunks: the same bytes when they agree.
    const std::vector<kbo::ChunkGroup> regrouped = kbo::group_chunks(chunks);
    if (regrouped.size() != read->groups.size()) return 0;
    for (size_t g = 0; g < regrouped.size(); ++g) {
        if (regrouped[g].count != read->groups[g].count) return 0;
    }
    const std::string again = kbo::encode_chunk_index(chunks);
    if (again.size() != index.size() || !std::equal(again.begin(), again.end(), index.begin(),
                                                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
        std::abort();
    }
    return 0;
}
