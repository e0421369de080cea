// Pack-like archives (pack_archive.h) and what a chunked patch of them costs, for
// bench/patch_bench.sh:
//
//   kbo_pack_bench make <dir> <bytes> <a|b|c|d> [seed]
//       <dir>/old.pak of <bytes> bytes and <dir>/new.pak, the old one after the patch
//   kbo_pack_bench plan <old> <new>
//       cuts both with the chunk index's cutter and prints, as "key value" lines, what a
//       launcher holding <old> lacks of <new>: its chunks, the ranges they make when
//       neighbours are joined, their bytes, and the size of <new>'s index.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "manifest/chunks.h"
#include "pack_archive.h"

namespace {

namespace fs = std::filesystem;

std::vector<kbo::Chunk> cut(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<char> buffer(1024 * 1024);
    kbo::ChunkCutter cutter;
    std::vector<kbo::Chunk> chunks;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        cutter.update(std::span(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<size_t>(in.gcount())),
                      chunks);
    }
    cutter.finish(chunks);
    return chunks;
}

int plan(const fs::path& old_path, const fs::path& new_path) {
    const std::vector<kbo::Chunk> old_chunks = cut(old_path);
    const std::vector<kbo::Chunk> new_chunks = cut(new_path);
    std::set<std::array<unsigned char, 32>> local;
    for (const kbo::Chunk& c : old_chunks) local.insert(c.sha256);
    uint64_t size = 0, missing_bytes = 0;
    size_t missing = 0, ranges = 0;
    bool in_range = false;
    for (const kbo::Chunk& c : new_chunks) {
        size += c.length;
        const bool lacking = local.count(c.sha256) == 0;
        if (lacking) {
            ++missing;
            missing_bytes += c.length;
            if (!in_range) ++ranges;
        }
        in_range = lacking;
    }
    std::printf("size %llu\nchunks %zu\nindex_bytes %zu\nmissing_chunks %zu\nmissing_bytes %llu\nranges %zu\n",
                static_cast<unsigned long long>(size), new_chunks.size(), kbo::encode_chunk_index(new_chunks).size(),
                missing, static_cast<unsigned long long>(missing_bytes), ranges);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && (argc == 5 || argc == 6) && std::string(argv[4]).size() == 1)
        return kbo::bench::pack::make(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4][0],
                    argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 31);
    if (command == "plan" && argc == 4) return plan(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s make <dir> <bytes> <a|b|c|d> [seed]\n       %s plan <old> <new>\n", argv[0], argv[0]);
    return 2;
}
