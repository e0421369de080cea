#pragma once
// Pack-like archives for the patch benchmarks: incompressible assets of 64 to 512 KiB
// concatenated, and the same archive after one of four patches:
//   a  8 assets replaced in place (same sizes, new content)
//   b  a, and 3 new assets inserted in the middle (everything after them shifts)
//   c  a new archive of the same size with nothing in common
//   d  the same assets in another order
// Content is generated from a seed word by word (splitmix64), so any size costs the same
// memory and two runs with one seed write the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace kbo::bench::pack {

namespace fs = std::filesystem;

inline constexpr uint64_t k_min_asset = 64 * 1024;
inline constexpr uint64_t k_max_asset = 512 * 1024;
inline constexpr size_t k_replaced = 8;
inline constexpr size_t k_inserted = 3;

inline uint64_t splitmix(uint64_t& state) {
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
inline std::vector<Asset> assets_of(uint64_t bytes, uint64_t& rng) {
    std::vector<Asset> assets;
    for (uint64_t total = 0; total < bytes;) {
        uint64_t size = k_min_asset + splitmix(rng) % (k_max_asset - k_min_asset + 1);
        size = std::min(size, bytes - total);
        assets.push_back({size, splitmix(rng)});
        total += size;
    }
    return assets;
}

inline void write_pack(const fs::path& path, const std::vector<Asset>& assets) {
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

// Writes <dir>/old.pak of `bytes` bytes and <dir>/new.pak, the old one after `patch`
// (a, b, c or d); returns 0, or 2 for an unknown patch (nothing written).
inline int make(const fs::path& dir, uint64_t bytes, char patch, uint64_t seed) {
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

}  // namespace kbo::bench::pack
