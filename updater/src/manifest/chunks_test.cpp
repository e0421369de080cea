/*
 * Tests that an encoded chunk index parses back to the same chunks and groups, and that malformed
 * ones are refused with the exact message. The round trip cuts generated bytes into chunks,
 * encodes and parses them, then holds the groups against a second computation of the grouping
 * rule. The limit and refusal tests skip the cutter: they build indexes from chosen lengths and a
 * constant digest, which decides where groups end. Bad input is then made by patching single bytes
 * or 32-bit fields of a good index, or by pairing it with another object size.
 */
#include "manifest/chunks.h"

#include <algorithm>

#include "platform/sha256.h"
#include "testing/chunk_index.h"
#include "testing/testing.h"

namespace kbo {
namespace {

std::array<unsigned char, 32> sha256_of(std::span<const unsigned char> bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// The span borrows the string's bytes, so the string must outlive it. A temporary works as an
// argument because it lives until the full call expression ends.
std::span<const unsigned char> as_span(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The groups of `chunks` as the format groups them, computed here from the rule itself.
std::vector<std::pair<size_t, size_t>> expected_groups(const std::vector<Chunk>& chunks) {
    std::vector<std::pair<size_t, size_t>> groups;  // first chunk, count
    size_t first = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Counts chunk i itself: with first = 5 and i = 7 the group holds chunks 5, 6 and 7.
        const size_t count = i + 1 - first;
        // The last condition closes a group that neither a digest nor the count ended, so no chunk
        // is left over. An empty list never enters the loop and has no groups.
        if ((chunks[i].sha256[0] & 0x3f) == 0 || count == k_chunk_group_max_chunks || i + 1 == chunks.size()) {
            groups.emplace_back(first, count);
            first = i + 1;
        }
    }
    return groups;
}

TEST(ChunkIndex, ReadsBackWhatWasWritten) {
    const std::string bytes = testing::incompressible(8 * 1024 * 1024 + 5, 5);
    const auto chunks = testing::chunks_of(bytes);
    const std::string index = encode_chunk_index(chunks);
    const auto read = parse_chunk_index(as_span(index), bytes.size());
    ASSERT_THAT(read, IsOk());
    EXPECT_LE(index.size(), chunk_index_limit(bytes.size()));
    // Must hold before the loop, which indexes both lists by the same i.
    ASSERT_EQ(read->chunks.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The index stores no offsets, so this shows that the reader rebuilds them by adding up
        // the lengths.
        EXPECT_EQ(read->chunks[i].offset, chunks[i].offset);
        EXPECT_EQ(read->chunks[i].length, chunks[i].length);
        EXPECT_EQ(read->chunks[i].sha256, chunks[i].sha256);
    }
    // Groups end where the rule says, tile the chunks and the object, and each carries the
    // digest of its records as they stand in the index.
    const auto groups = expected_groups(chunks);
    // With a single group the checks below would say nothing about group boundaries or about
    // records that start after chunk 0.
    ASSERT_GT(groups.size(), 1u);
    ASSERT_EQ(read->groups.size(), groups.size());
    // Built from the expected counts rather than from the parsed head, so the size and record
    // positions below do not rest on the parser.
    const ChunkIndexHead head{static_cast<uint32_t>(chunks.size()), static_cast<uint32_t>(groups.size())};
    EXPECT_EQ(index.size(), head.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        const ChunkGroup& group = read->groups[g];
        EXPECT_EQ(group.first_chunk, groups[g].first);
        EXPECT_EQ(group.count, groups[g].second);
        EXPECT_EQ(group.offset, chunks[group.first_chunk].offset);
        const Chunk& last = chunks[group.first_chunk + group.count - 1];
        EXPECT_EQ(group.offset + group.length, last.offset + last.length);
        const std::string records = index.substr(head.records_at(group.first_chunk), group.count * k_chunk_record_bytes);
        EXPECT_EQ(group.sha256, sha256_of(as_span(records)));
    }
    // The grouper gives the same groups one chunk at a time.
    ChunkGrouper grouper;
    std::vector<ChunkGroup> grouped;
    for (const Chunk& chunk : chunks) grouper.add(chunk, grouped);
    // Gives the group still open after the last chunk; without it, chunks after the last group end
    // would be missing from the list.
    grouper.finish(grouped);
    ASSERT_EQ(grouped.size(), read->groups.size());
    // A group's digest covers the lengths and digests of its chunks, so equal digests mean the
    // same chunks in the same groups.
    for (size_t g = 0; g < grouped.size(); ++g) EXPECT_EQ(grouped[g].sha256, read->groups[g].sha256);
}

// An index of chunks with these lengths and digests of `digest_byte`: 0 ends a group after
// every chunk, 1 makes one group of them all.
std::string index_of(const std::vector<uint32_t>& lengths, unsigned char digest_byte) {
    std::vector<Chunk> chunks;
    uint64_t offset = 0;
    for (uint32_t length : lengths) {
        Chunk chunk{offset, length, {}};
        // The digest matches no real content. The parser gets only the index and the object's
        // size, so it cannot notice, and the byte is free to steer the grouping.
        chunk.sha256.fill(digest_byte);
        chunks.push_back(chunk);
        offset += length;
    }
    return encode_chunk_index(chunks);
}

// Takes the string by value, so the caller's index stays intact and calls can be nested to patch
// several fields. Value 2049 is written as the bytes 01 08 00 00.
std::string with_le32(std::string bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

TEST(ChunkIndex, TheLimitFitsTheLargestIndexAndNoMore) {
    // 3 chunks of the minimum and a last of one byte, each its own group (a zero digest
    // ends a group): the most an object of this size has.
    const uint64_t size = 3 * uint64_t{k_chunk_min_bytes} + 1;
    // 13 bytes of head, 4 group records of 40 and 4 chunk records of 36 make 317 bytes.
    const std::string largest = index_of({k_chunk_min_bytes, k_chunk_min_bytes, k_chunk_min_bytes, 1}, 0);
    EXPECT_EQ(largest.size(), chunk_index_limit(size));
    EXPECT_THAT(parse_chunk_index(as_span(largest), size), IsOk());
    // Chunks of the maximum in one group: the least an object of this size has.
    const uint64_t fewest_size = 3 * uint64_t{k_chunk_max_bytes} + 1;
    // The same four chunks under one group record: 13 + 40 + 4 * 36 = 197 bytes.
    const std::string fewest = index_of({k_chunk_max_bytes, k_chunk_max_bytes, k_chunk_max_bytes, 1}, 1);
    EXPECT_EQ(fewest.size(), chunk_index_least(fewest_size));
    EXPECT_THAT(parse_chunk_index(as_span(fewest), fewest_size), IsOk());
    EXPECT_EQ(chunk_index_least(0), k_chunk_index_header_bytes);
    EXPECT_EQ(chunk_index_limit(0), k_chunk_index_header_bytes);
    EXPECT_THAT(parse_chunk_index(as_span(index_of({}, 0)), 0), IsOk());
    // The largest object size does not overflow the limit.
    EXPECT_GT(chunk_index_limit(UINT64_MAX), chunk_index_limit(UINT64_MAX - k_chunk_min_bytes));
}

TEST(ChunkIndex, RefusesEveryBadIndex) {
    const uint32_t min = k_chunk_min_bytes;
    const uint32_t max = k_chunk_max_bytes;
    // Three groups of one chunk each.
    const std::string good = index_of({max, min, 100}, 0);
    const uint64_t good_size = uint64_t{max} + min + 100;
    const ChunkIndexHead head{3, 3};
    // The second group's record, at 13 + 40 = 53: its count is at 53, its length at 57 and its
    // digest from 61 on.
    const size_t group1 = k_chunk_index_header_bytes + k_chunk_group_record_bytes;
    auto with_byte = [&](size_t at, unsigned char value) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    // The three chunks under one group record of two chunks (its digest that of their records).
    const std::string short_groups = [&] {
        // Offset 9 holds the head's group count; the chunk count at offset 5 stays 3.
        std::string bytes = with_le32(good.substr(0, k_chunk_index_header_bytes), 9, 1);
        const std::string records = good.substr(head.groups_end());
        bytes += with_le32(with_le32(std::string(8, '\0'), 0, 2), 4, max + min);
        // The group's digest and length are right for the two chunks it claims, so only the
        // missing third chunk is wrong.
        const auto digest = sha256_of(as_span(records.substr(0, 2 * k_chunk_record_bytes)));
        bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        return bytes + records;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t object_size;
        std::string message;
    };
    // Each row is meant to reach one particular check. An object of 67684 bytes has at most 34
    // chunks, so a count of 200 is refused as such, while 4 passes and fails on the record's size.
    // When group 1 claims two chunks, all three are taken, so the error names group 2. The rows
    // with bad chunk lengths use digest byte 1: in one shared group the total length stays
    // plausible, and the fault shows only in the chunk records.
    const std::vector<Case> cases = {
        {"empty", "", good_size, "Chunk-Index unvollständig."},
        {"head cut short", good.substr(0, 12), good_size, "Chunk-Index unvollständig."},
        {"last record cut short", good.substr(0, good.size() - 1), good_size, "Chunk-Index unvollständig."},
        {"a byte after the last record", good + "x", good_size, "Chunk-Index zu groß."},
        {"larger than any index of the object", std::string(chunk_index_limit(100) + 1, 'K'), 100,
         "Chunk-Index zu groß."},
        {"other magic", with_byte(0, 'k'), good_size, "Kein Chunk-Index."},
        {"version 1", with_byte(4, 1), good_size, "Unbekannte Chunk-Index-Version: 1"},
        {"version 3", with_byte(4, 3), good_size, "Unbekannte Chunk-Index-Version: 3"},
        {"chunk count beyond the object", with_byte(5, 200), good_size, "Chunk-Index mit zu vielen Abschnitten: 200"},
        {"chunk count above the records", with_byte(5, 4), good_size, "Chunk-Index unvollständig."},
        {"fewer chunks than groups", with_byte(5, 2), good_size, "Chunk-Index mit ungültigen Gruppen: 3"},
        {"no groups for chunks", with_byte(9, 0), good_size, "Chunk-Index mit ungültigen Gruppen: 0"},
        {"a group of no chunks", with_le32(good, group1, 0), good_size, "Gruppe 1 mit ungültiger Abschnittszahl: 0"},
        {"a group of more chunks than are left", with_le32(with_le32(good, group1, 2), group1 + 4, min + 100),
         good_size, "Gruppe 2 mit ungültiger Abschnittszahl: 1"},
        {"group counts short of the chunks", short_groups, good_size, "Chunk-Index mit ungültigen Gruppen: 1"},
        {"a group longer than its chunks can be", with_le32(good, group1 + 4, max + 1), good_size,
         "Abschnittslängen passen nicht zur Objektgröße."},
        {"group lengths short of the object", good, good_size + 1, "Abschnittslängen passen nicht zur Objektgröße."},
        {"group lengths beyond the object", good, good_size - 1, "Abschnittslängen passen nicht zur Objektgröße."},
        {"no chunks for a non-empty object", index_of({}, 0), 10, "Abschnittslängen passen nicht zur Objektgröße."},
        {"chunks for an empty object", index_of({1}, 0), 0, "Chunk-Index zu groß."},
        {"a record that is not its group's", with_byte(head.records_at(1) + 4, 1), good_size,
         "Gruppe 1 passt nicht zu ihren Abschnitten."},
        {"chunk lengths short of their group", with_le32(good, group1 + 4, min + 1), good_size + 1,
         "Abschnittslängen passen nicht zur Objektgröße."},
        {"a middle chunk below the minimum", index_of({max, min - 1, 100}, 1), uint64_t{max} + min - 1 + 100,
         "Abschnitt 1 kürzer als erlaubt: " + std::to_string(min - 1) + " Bytes"},
        {"an empty middle chunk", index_of({max, 0, 5}, 1), uint64_t{max} + 5, "Abschnitt 1 kürzer als erlaubt: 0 Bytes"},
        {"a chunk above the maximum", index_of({max + 1, min - 1}, 1), uint64_t{max} + min,
         "Abschnitt 0 länger als erlaubt: " + std::to_string(max + 1) + " Bytes"},
    };
    for (const Case& c : cases) {
        // The name tells which row failed, as several rows expect the same message.
        EXPECT_THAT(parse_chunk_index(as_span(c.bytes), c.object_size), FailsWith(c.message)) << c.name;
    }
}

}  // namespace
}  // namespace kbo
