#pragma once
// The paths of ChunkCutter, named: the cut is the feed's format (chunks.h), so the tests
// hold every path that this build and processor can run to the same cuts.

#include <cstdint>
#include <span>

#include "manifest/chunks.h"

namespace kbo {

enum class CutPath : uint8_t {
    scalar,  // one byte at a time, the rolling form of the hash
    avx2,    // 32 bytes at a time (x86-64 processors with AVX2)
};

// Whether this build and processor can run `path`.
bool cut_path_available(CutPath path);
// The fastest available path.
CutPath best_cut_path();
// A cutter on `path`; on the scalar path when `path` is not available.
ChunkCutter make_chunk_cutter(CutPath path);

// v of the last of the 16 bytes of `window` (chunks.h): the hash the cut tests there.
uint16_t chunk_window_hash(std::span<const unsigned char, 16> window);

}  // namespace kbo
