#include "manifest/chunk_cut.h"

#include <algorithm>
#include <random>

#include "manifest/chunks.h"
#include "platform/sha256.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using ::testing::ElementsAreArray;

using Bytes = std::vector<unsigned char>;

// Incompressible bytes, the same on every platform (mt19937_64's output is fixed).
Bytes random_bytes(size_t size, uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes bytes(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = generator();
        for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    return bytes;
}

// Every path this build and processor runs; the scalar one always.
std::vector<CutPath> available_paths() {
    std::vector<CutPath> paths;
    for (CutPath path : {CutPath::scalar, CutPath::avx2}) {
        if (cut_path_available(path)) paths.push_back(path);
    }
    return paths;
}

const char* name_of(CutPath path) { return path == CutPath::scalar ? "scalar" : "avx2"; }

std::vector<Chunk> cut_in_pieces(std::span<const unsigned char> bytes, size_t piece, CutPath path) {
    ChunkCutter cutter = make_chunk_cutter(path);
    std::vector<Chunk> chunks;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
        cutter.update(bytes.subspan(pos, std::min(piece, bytes.size() - pos)), chunks);
    }
    cutter.finish(chunks);
    return chunks;
}

std::vector<Chunk> cut_whole(std::span<const unsigned char> bytes) {
    ChunkCutter cutter;
    std::vector<Chunk> chunks;
    cutter.update(bytes, chunks);
    cutter.finish(chunks);
    return chunks;
}

std::array<unsigned char, 32> sha256_of(std::span<const unsigned char> bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::vector<uint32_t> lengths_of(const std::vector<Chunk>& chunks) {
    std::vector<uint32_t> lengths;
    for (const Chunk& chunk : chunks) lengths.push_back(chunk.length);
    return lengths;
}

uint16_t hash_at(std::span<const unsigned char> bytes, size_t pos) {
    return chunk_window_hash(bytes.subspan(pos - 15).first<16>());
}

// The cut as the format states it, one position at a time, with the window hash taken
// afresh at every judged byte: no rolling, no blocks, no pieces.
std::vector<uint32_t> reference_lengths(std::span<const unsigned char> bytes) {
    std::vector<uint32_t> lengths;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = std::min(bytes.size(), start + k_chunk_max_bytes);
        for (size_t pos = start + k_chunk_min_bytes - 1; pos < end; ++pos) {
            const size_t length = pos - start + 1;
            const uint16_t mask = length < k_chunk_avg_bytes ? 0xfffc : 0xffe0;
            if ((hash_at(bytes, pos) & mask) == 0) {
                end = pos + 1;
                break;
            }
        }
        lengths.push_back(static_cast<uint32_t>(end - start));
        start = end;
    }
    return lengths;
}

// The chunks tile the stream, keep to the bounds and carry the digests of their bytes.
void expect_valid_cut(std::span<const unsigned char> bytes, const std::vector<Chunk>& chunks) {
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        ASSERT_EQ(chunk.offset, offset) << "chunk " << i;
        ASSERT_LE(chunk.length, k_chunk_max_bytes) << "chunk " << i;
        if (i + 1 < chunks.size()) {
            ASSERT_GE(chunk.length, k_chunk_min_bytes) << "chunk " << i;
        }
        ASSERT_GT(chunk.length, 0u);
        ASSERT_EQ(chunk.sha256, sha256_of(bytes.subspan(chunk.offset, chunk.length))) << "chunk " << i;
        offset += chunk.length;
    }
    EXPECT_EQ(offset, bytes.size());
}

// Every path, in pieces of every size, cuts into chunks of the `expected` lengths and
// hashes each one.
void expect_every_path_cuts(std::span<const unsigned char> bytes, const std::vector<uint32_t>& expected,
                            std::vector<size_t> pieces, const std::string& name) {
    const std::vector<Chunk> whole = cut_whole(bytes);
    ASSERT_EQ(lengths_of(whole), expected) << name;
    expect_valid_cut(bytes, whole);
    pieces.push_back(bytes.size());
    for (CutPath path : available_paths()) {
        for (size_t piece : pieces) {
            const auto chunks = cut_in_pieces(bytes, piece, path);
            ASSERT_EQ(lengths_of(chunks), expected) << name << ", " << name_of(path) << ", pieces of " << piece;
            for (size_t i = 0; i < chunks.size(); ++i) {
                ASSERT_EQ(chunks[i].sha256, whole[i].sha256) << name << ", " << name_of(path) << ", chunk " << i;
            }
        }
    }
}

TEST(ChunkCutter, EveryPathCutsRandomDataAsTheFormatSays) {
    const auto bytes = random_bytes(3 * 1024 * 1024 + 777, 1);
    expect_every_path_cuts(bytes, reference_lengths(bytes), {size_t{1} << 20, 65536, 4097, 100, 31, 16, 15, 3},
                           "random");
    // Near the average on incompressible data: the masks take the bits they should.
    const double mean = static_cast<double>(bytes.size()) / static_cast<double>(cut_whole(bytes).size());
    EXPECT_GT(mean, 7.5 * 1024);
    EXPECT_LT(mean, 9.5 * 1024);

    // Bytes of few values hash into few window values: cuts cluster or never come.
    auto narrow = random_bytes(1024 * 1024, 2);
    for (auto& byte : narrow) byte &= 0x13;
    expect_every_path_cuts(narrow, reference_lengths(narrow), {4097, 17}, "eight byte values");

    const auto small = random_bytes(200 * 1024 + 3, 3);
    expect_every_path_cuts(small, reference_lengths(small), {1, 2, 33}, "byte by byte");
}

// A run of one byte value whose window hash passes no mask.
unsigned char quiet_byte() {
    for (unsigned value = 0; value < 256; ++value) {
        std::array<unsigned char, 16> run{};
        run.fill(static_cast<unsigned char>(value));
        if ((chunk_window_hash(run) & 0xffe0) != 0) return static_cast<unsigned char>(value);
    }
    ADD_FAILURE() << "every byte value's run passes the later mask";
    return 0;
}

enum class Candidate {
    strict,  // passes the mask before the average
    late,    // passes only the mask from the average on
};

// Sets the bytes at pos - 1 and pos so that the hash at pos is a candidate of `kind` and
// no other position whose window holds those bytes is one.
void plant(Bytes& bytes, size_t pos, Candidate kind) {
    for (unsigned pair = 0; pair < 65536; ++pair) {
        bytes[pos - 1] = static_cast<unsigned char>(pair >> 8);
        bytes[pos] = static_cast<unsigned char>(pair);
        const uint16_t v = hash_at(bytes, pos);
        const bool wanted = kind == Candidate::strict ? (v & 0xfffc) == 0 : (v & 0xffe0) == 0 && (v & 0xfffc) != 0;
        if (!wanted) continue;
        bool quiet = true;
        for (size_t other = pos - 1; other <= pos + 15 && other < bytes.size() && quiet; ++other) {
            if (other != pos && (hash_at(bytes, other) & 0xffe0) == 0) quiet = false;
        }
        if (quiet) return;
    }
    FAIL() << "no candidate can be planted at " << pos;
}

TEST(ChunkCutter, CandidatesAtTheBoundsOfAChunk) {
    const uint32_t min = k_chunk_min_bytes;
    const uint32_t avg = k_chunk_avg_bytes;
    const uint32_t max = k_chunk_max_bytes;
    struct Planted {
        size_t pos;  // the chunk would end after this byte
        Candidate kind;
    };
    struct Case {
        const char* name;
        size_t size;
        std::vector<Planted> planted;
        std::vector<uint32_t> lengths;
    };
    const std::vector<Case> cases = {
        {"exactly at the minimum, twice", 10000, {{min - 1, Candidate::strict}, {2 * min - 1, Candidate::strict}},
         {min, min, 10000 - 2 * min}},
        {"one byte short of the minimum", 5000, {{min - 2, Candidate::strict}}, {5000}},
        {"the later mask one byte short of the average", 20000, {{avg - 2, Candidate::late}}, {20000}},
        {"the later mask exactly at the average", 20000, {{avg - 1, Candidate::late}}, {avg, 20000 - avg}},
        {"the earlier mask one byte short of the average", 20000, {{avg - 2, Candidate::strict}},
         {avg - 1, 20000 - (avg - 1)}},
        {"the first judged byte, then the average", 20000,
         {{min - 1, Candidate::strict}, {min + avg - 1, Candidate::late}}, {min, avg, 20000 - min - avg}},
        {"a run of one byte value", 2 * max + 5, {}, {max, max, 5}},
        {"exactly at the maximum, then the average", max + avg + 5,
         {{max - 1, Candidate::late}, {max + avg - 1, Candidate::late}}, {max, avg, 5}},
        {"one byte past the maximum", max + 100, {{max, Candidate::strict}}, {max, 100}},
        {"shorter than the minimum", 1000, {}, {1000}},
        {"empty", 0, {}, {}},
    };
    const unsigned char background = quiet_byte();
    for (const Case& c : cases) {
        Bytes bytes(c.size, background);
        for (const Planted& p : c.planted) plant(bytes, p.pos, p.kind);
        ASSERT_EQ(reference_lengths(bytes), c.lengths) << c.name;
        expect_every_path_cuts(bytes, c.lengths, {1, 7, 16, 4097}, c.name);
    }
}

// A run of one byte value has the same hash at every position: every chunk ends at the
// minimum, the average or the maximum, as the first mask it passes allows. Where the hash
// passes, every position of a block is a candidate.
TEST(ChunkCutter, RunsOfEveryByteValue) {
    const size_t size = k_chunk_max_bytes + k_chunk_avg_bytes + 3;
    for (unsigned value = 0; value < 256; ++value) {
        const Bytes bytes(size, static_cast<unsigned char>(value));
        const uint16_t v = hash_at(bytes, 15);
        const uint32_t length = (v & 0xfffc) == 0 ? k_chunk_min_bytes
                                : (v & 0xffe0) == 0 ? k_chunk_avg_bytes
                                                    : k_chunk_max_bytes;
        std::vector<uint32_t> lengths(size / length, length);
        if (size % length != 0) lengths.push_back(static_cast<uint32_t>(size % length));
        expect_every_path_cuts(bytes, lengths, {4097}, "a run of " + std::to_string(value));
    }
}

// The cut is part of the feed's format: a launcher and a publisher of other builds must
// cut the same stream the same way, or no chunk is ever reused. These lengths were taken
// from this cutter once; a change to the table, the masks or the bounds changes them.
TEST(ChunkCutter, CutPointsAreTheFormatsOwn) {
    const auto bytes = random_bytes(128 * 1024, 20261231);
    const std::vector<uint32_t> pinned = {8343, 21766, 3222, 10982, 10084, 7993, 12370,
                                          9350, 9262,  8529,  8535,  14658, 5978};
    for (CutPath path : available_paths()) {
        EXPECT_THAT(lengths_of(cut_in_pieces(bytes, bytes.size(), path)), ElementsAreArray(pinned)) << name_of(path);
    }
}

TEST(ChunkCutter, EditsChangeOnlyTheChunksAroundThem) {
    const auto before = random_bytes(4 * 1024 * 1024, 2);
    auto after = before;
    const auto inserted = random_bytes(3000, 3);
    after.insert(after.begin() + 2 * 1024 * 1024, inserted.begin(), inserted.end());
    after[100 * 1024] ^= 0x55;  // and one byte changed in place near the start

    const auto old_chunks = cut_whole(before);
    const auto new_chunks = cut_whole(after);
    expect_valid_cut(after, new_chunks);
    uint64_t new_bytes = 0;
    for (const Chunk& chunk : new_chunks) {
        const bool known = std::any_of(old_chunks.begin(), old_chunks.end(),
                                       [&](const Chunk& old_chunk) { return old_chunk.sha256 == chunk.sha256; });
        if (!known) new_bytes += chunk.length;
    }
    // Each edit costs the chunks around it, never the rest of the file: the chunks after the
    // insertion are found again although every byte after it moved.
    EXPECT_GT(new_bytes, 0u);
    EXPECT_LT(new_bytes, 6 * k_chunk_max_bytes);
    EXPECT_EQ(new_chunks.back().sha256, old_chunks.back().sha256);
}

}  // namespace
}  // namespace kbo
