// Pack-like archives and what a chunked patch of them costs, for bench/patch_bench.sh:
//
//   kbo_pack_bench make <dir> <bytes> <a|b|c|d> [seed]
//       <dir>/old.pak: incompressible assets of 64 to 512 KiB concatenated to <bytes>;
//       <dir>/new.pak: the same archive after the patch:
//         a  8 assets replaced in place (same sizes, new content)
//         b  a, and 3 new assets inserted in the middle (everything after them shifts)
//         c  a new archive of the same size with nothing in common
//         d  the same assets in another order
//   kbo_pack_bench plan <old> <new>
//       cuts both with the chunk index's cutter and prints, as "key value" lines, what a
//       launcher holding <old> lacks of <new>: its chunks, the ranges they make when
//       neighbours are joined, their bytes, and the size of <new>'s index.
//
// Content is generated from the seed word by word (splitmix64), so any size costs the
// same memory and two runs with one seed write the same bytes.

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

namespace {

namespace fs = std::filesystem;

constexpr uint64_t k_min_asset = 64 * 1024;
constexpr uint64_t k_max_asset = 512 * 1024;
constexpr size_t k_replaced = 8;
constexpr size_t k_inserted = 3;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// One asset: its size and the seed of its content.
struct Asset {
    uint64_t size;
    uint64_t content;
};

// Assets of random sizes adding up to exactly `bytes` (the last one takes the rest).
std::vector<Asset> assets_of(uint64_t bytes, uint64_t& rng) {
    std::vector<Asset> assets;
    for (uint64_t total = 0; total < bytes;) {
        uint64_t size = k_min_asset + splitmix(rng) % (k_max_asset - k_min_asset + 1);
        size = std::min(size, bytes - total);
        assets.push_back({size, splitmix(rng)});
        total += size;
    }
    return assets;
}

void write_pack(const fs::path& path, const std::vector<Asset>& assets) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> words(k_max_asset / sizeof(uint64_t) + 1);
    for (const Asset& a : assets) {
        uint64_t state = a.content;
        const size_t n = static_cast<size_t>((a.size + 7) / 8);
        for (size_t i = 0; i < n; ++i) words[i] = splitmix(state);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(a.size));
    }
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

int make(const fs::path& dir, uint64_t bytes, char patch, uint64_t seed) {
    uint64_t rng = seed;
    const std::vector<Asset> old_assets = assets_of(bytes, rng);
    std::vector<Asset> patched = old_assets;
    if (patch == 'a' || patch == 'b') {
        // Eight distinct assets spread over the archive, never the short last one.
        std::set<size_t> chosen;
        while (chosen.size() < k_replaced) chosen.insert(splitmix(rng) % (old_assets.size() - 1));
        for (const size_t i : chosen) patched[i].content = splitmix(rng);
        if (patch == 'b') {
            std::vector<Asset> inserted;
            for (size_t i = 0; i < k_inserted; ++i)
                inserted.push_back({k_min_asset + splitmix(rng) % (k_max_asset - k_min_asset + 1), splitmix(rng)});
            patched.insert(patched.begin() + static_cast<std::ptrdiff_t>(patched.size() / 2), inserted.begin(),
                           inserted.end());
        }
    } else if (patch == 'c') {
        patched = assets_of(bytes, rng);
    } else if (patch == 'd') {
        for (size_t i = patched.size() - 1; i > 0; --i) std::swap(patched[i], patched[splitmix(rng) % (i + 1)]);
    } else {
        std::fprintf(stderr, "unknown patch %c (a, b, c or d)\n", patch);
        return 2;
    }
    fs::create_directories(dir);
    write_pack(dir / "old.pak", old_assets);
    write_pack(dir / "new.pak", patched);
    std::printf("assets %zu\n", old_assets.size());
    return 0;
}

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
        return make(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4][0],
                    argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 31);
    if (command == "plan" && argc == 4) return plan(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s make <dir> <bytes> <a|b|c|d> [seed]\n       %s plan <old> <new>\n", argv[0], argv[0]);
    return 2;
}
