/*
 * Takes chunk indexes through publish, check, push, index and gc, each time on a fresh feed. A
 * test publishes the fixture's release, then damages, removes or adds files on the feed by hand
 * and compares both the reports and the bytes on disk. The expected index is computed by
 * chunk_index_of from the content in memory, not from the feed. Two of the fixture's files reach
 * the size threshold and one misses it by a byte, so a first publish yields two indexes, the
 * number behind many of the counts below.
 */
#include "chunk_indexes.h"

#include <functional>
#include <set>
#include <sstream>

#include "common/text.h"
#include "feed.h"
#include "feed_records.h"
#include "push.h"
#include "manifest/chunks.h"
#include "testing/chunk_index.h"
#include "testing/publish_fixture.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using test::k_now;
using test::publisher_key;
using testing::chunk_index_of;
using testing::incompressible;

// Beside the sample release, a pack large enough for several chunks and the two sizes
// around the threshold.
struct Fixture : test::PublishFixture {
    std::string pack = incompressible(3 * 1024 * 1024 + 17, 1);
    std::string at_threshold = incompressible(k_chunk_index_min_object, 2);
    // Together with `at_threshold` this pins the limit from both sides: a `>` in place of `>=` in
    // has_chunk_index would drop the index of exact.bin, and a lower limit would add one for this
    // file.
    std::string below_threshold = incompressible(k_chunk_index_min_object - 1, 3);

    Fixture() {
        test::write_release(release,
                            {{"assets/pack.bin", pack}, {"assets/exact.bin", at_threshold}, {"assets/smaller.bin", below_threshold}});
    }
    // Takes the content, not a digest. An index is found by the hash of the object's bytes, so the
    // old string still leads to the old index after the release has changed.
    fs::path index(std::string_view content) const { return chunk_index_file(feed, sha256_hex(content)); }
};

TEST(ChunkIndexes, PublishIndexesEveryLargeObjectOnceAndKeepsItsIndex) {
    Fixture f;
    auto first = f.publish(1);
    ASSERT_THAT(first, IsOk());
    // These are pack.bin and exact.bin. The count also relies on the other files of the sample
    // release staying below the threshold.
    EXPECT_EQ(first->indexes_written, 2u);
    EXPECT_EQ(first->indexes_kept, 0u);
    // Exactly the objects of at least the threshold have one, cut from their content.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(f.feed / "chunks")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{sha256_hex(f.pack), sha256_hex(f.at_threshold)}));
    const std::string pack_index = testing::read_file(f.index(f.pack));
    EXPECT_EQ(pack_index, chunk_index_of(f.pack));
    EXPECT_EQ(testing::read_file(f.index(f.at_threshold)), chunk_index_of(f.at_threshold));
    // What the launcher reads back: within its limit, lengths adding up to the object.
    EXPECT_LE(pack_index.size(), chunk_index_limit(f.pack.size()));
    auto chunks = parse_chunk_index(std::span(reinterpret_cast<const unsigned char*>(pack_index.data()), pack_index.size()),
                                    f.pack.size());
    ASSERT_THAT(chunks, IsOk());
    // A loose lower bound that does not depend on where the cuts fall. With chunks of at most 64
    // KiB, 3 MiB + 17 bytes need at least 49: 48 full ones and one for the last 17 bytes.
    EXPECT_GT(chunks->chunks.size(), 3u);

    // The next release with the pack unchanged keeps its index as it is and indexes the
    // new large object only.
    const std::string new_pack = incompressible(2 * 1024 * 1024, 4);
    testing::write_file(f.release / "assets/other.bin", new_pack);
    auto second = f.publish(2);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->indexes_written, 1u);
    EXPECT_EQ(second->indexes_kept, 2u);
    // Compared with the bytes saved after the first publish, so a changed index would show even
    // though the counts are right.
    EXPECT_EQ(testing::read_file(f.index(f.pack)), pack_index);
    EXPECT_EQ(testing::read_file(f.index(new_pack)), chunk_index_of(new_pack));

    auto report = f.check();
    ASSERT_THAT(report, IsOk());
    EXPECT_TRUE(report->clean());
    // The two indexes kept from the first release and the one of other.bin.
    EXPECT_EQ(report->indexes, 3u);
    EXPECT_TRUE(report->missing_indexes.empty());
}

TEST(ChunkIndexes, VerifyReportsAWrongOrMissingIndex) {
    struct Case {
        std::string name;
        // Gets the path of the pack's index and the bytes that belong there. `clean` and `missing`
        // are separate expectations because an absent index does not make a feed unclean: the
        // "missing" case sets both.
        std::function<void(const fs::path& index, const std::string& right)> damage;
        bool clean;
        bool missing;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&, const std::string&) {}, true, false},
        {"missing", [](const fs::path& index, const std::string&) { fs::remove(index); }, true, true},
        {"one byte changed",
         [](const fs::path& index, std::string right) {
             // Flipping a bit changes the byte whatever its value and keeps the length, so only a
             // comparison of the content can notice. The middle lies well behind the five header
             // bytes, and the header alone would still pass as current.
             right[right.size() / 2] ^= 1;
             testing::write_file(index, right);
         },
         false, false},
        {"truncated", [](const fs::path& index, const std::string& right) { testing::write_file(index, right.substr(0, right.size() - 1)); },
         false, false},
        {"longer than an index of the object can be",
         [](const fs::path& index, const std::string& right) {
             // The right bytes come first and the zeros alone fill the limit, so the file is
             // longer than read_file_limited accepts. The lambda has no fixture at hand and
             // repeats the size of `Fixture::pack`; the two must change together.
             testing::write_file(index, right + std::string(chunk_index_limit(3 * 1024 * 1024 + 17), '\0'));
         },
         false, false},
        {"a folder", [](const fs::path& index, const std::string&) { fs::remove(index); fs::create_directory(index); },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new feed for each case, so that no damage carries over to the next.
        Fixture f;
        ASSERT_THAT(f.publish(1), IsOk());
        c.damage(f.index(f.pack), chunk_index_of(f.pack));
        auto report = f.check();
        ASSERT_THAT(report, IsOk());
        EXPECT_TRUE(report->bad_objects.empty());
        EXPECT_EQ(report->clean(), c.clean);
        // The report counts only indexes that match. An untouched feed has 2; with the pack's
        // index wrong or missing, the one of exact.bin is left.
        EXPECT_EQ(report->indexes, c.clean && !c.missing ? 2u : 1u);
        if (c.clean) {
            EXPECT_TRUE(report->bad_indexes.empty());
        } else {
            // Has to stop the test on a mismatch, since the next step reads the first element.
            ASSERT_EQ(report->bad_indexes.size(), 1u);
            EXPECT_EQ(report->bad_indexes[0].render(),
                      "chunk index chunks/" + sha256_hex(f.pack) +
                          " of assets/pack.bin does not match its object (remove it and run \"kbo-release index\")");
        }
        // Compared in every case, so a wrong index must not be listed as missing as well.
        EXPECT_EQ(report->missing_indexes,
                  c.missing ? std::vector<std::string>{sha256_hex(f.pack)} : std::vector<std::string>{});
    }
}

// A wrong index would cost every player a transfer more: push uploads nothing and says
// which index it is, before rclone is ever started.
TEST(ChunkIndexes, PushRefusesAFeedWithAWrongIndex) {
    Fixture f;
    ASSERT_THAT(f.publish(1), IsOk());
    testing::write_file(f.index(f.pack), "not the index");
    PushRequest request;
    request.feed = f.feed;
    request.remote = ":local:" + (f.t / "remote").string();
    // The test puts no program at this path. A push that got as far as starting rclone would fail
    // with another message than the one expected below.
    request.rclone = f.t / "no-rclone";
    request.channel = "stable";
    request.now = k_now;
    std::ostringstream progress;
    EXPECT_THAT(push_feed(request, publisher_key().verifying_key().value(), ProgressStyle::Silent, progress),
                FailsWith("the feed would not update cleanly; nothing was uploaded: chunk index chunks/" +
                          sha256_hex(f.pack) +
                          " of assets/pack.bin does not match its object (remove it and run \"kbo-release index\")"));
    // The remote is a plain folder beside the feed, so an upload would have left it behind.
    EXPECT_FALSE(fs::exists(f.t / "remote"));
}

TEST(ChunkIndexes, AWrongObjectIsReportedAsTheObjectNotAsItsIndex) {
    Fixture f;
    ASSERT_THAT(f.publish(1), IsOk());
    std::string changed = f.pack;
    // The length stays the same, so the size check passes and only the digest gives the change
    // away.
    changed[5] ^= 1;
    testing::write_file(f.feed / "objects" / sha256_hex(f.pack), changed);
    auto report = f.check();
    ASSERT_THAT(report, IsOk());
    ASSERT_EQ(report->bad_objects.size(), 1u);
    EXPECT_EQ(report->bad_objects[0].render(), "object objects/" + sha256_hex(f.pack) +
                                                   " of assets/pack.bin: Prüfsumme oder Größe falsch: assets/pack.bin");
    // The index on the feed still fits the original content, not the changed object. Nothing is
    // said about it because cutting fails on the object before the two are compared.
    EXPECT_TRUE(report->bad_indexes.empty());
}

TEST(ChunkIndexes, IndexFeedAddsWhatIsMissingFromCheckedObjectsOnly) {
    Fixture f;
    ASSERT_THAT(f.publish(1), IsOk());
    // Saved before the folder goes, to show that index_feed and publish produce the same bytes for
    // the same object.
    const std::string pack_index = testing::read_file(f.index(f.pack));
    // A feed published before indexes were written.
    fs::remove_all(f.feed / "chunks");
    std::ostringstream progress;
    auto added = index_feed(f.feed, ProgressStyle::Silent, progress);
    ASSERT_THAT(added, IsOk());
    EXPECT_EQ(added->objects, 2u);
    EXPECT_EQ(added->written, 2u);
    EXPECT_EQ(added->kept, 0u);
    // smaller.bin is opened only for its size and adds nothing to the sum.
    EXPECT_EQ(added->bytes_indexed, f.pack.size() + f.at_threshold.size());
    EXPECT_EQ(testing::read_file(f.index(f.pack)), pack_index);
    EXPECT_TRUE(f.check()->clean());

    // Again: nothing to do.
    auto again = index_feed(f.feed, ProgressStyle::Silent, progress);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->written, 0u);
    EXPECT_EQ(again->kept, 2u);

    // An index of an earlier version is written again, by index and by publish alike.
    const std::string earlier = "KBCI\x01" + std::string(4, '\0');
    // Nine bytes: the magic, a version byte of 1 and four zeros. index_is_current finds the first
    // four right and turns the file down at the fifth.
    testing::write_file(f.index(f.pack), earlier);
    auto renewed = index_feed(f.feed, ProgressStyle::Silent, progress);
    ASSERT_THAT(renewed, IsOk());
    EXPECT_EQ(renewed->written, 1u);
    // The index of exact.bin was not touched and is still current.
    EXPECT_EQ(renewed->kept, 1u);
    EXPECT_EQ(testing::read_file(f.index(f.pack)), pack_index);
    // Made outdated once more, because publish decides through has_current_index while index_feed
    // starts from its listing of the feed.
    testing::write_file(f.index(f.pack), earlier);
    auto republished = f.publish(2);
    ASSERT_THAT(republished, IsOk());
    EXPECT_EQ(republished->indexes_written, 1u);
    EXPECT_EQ(testing::read_file(f.index(f.pack)), pack_index);

    // An object that does not hold what its name says gets no index.
    fs::remove(f.index(f.pack));
    // With its index gone the object has to be read. A current index would have been kept by its
    // header, and the changed content below would go unnoticed.
    const std::string name = "objects/" + sha256_hex(f.pack);
    std::string changed = f.pack;
    // The last byte is changed, so the whole object has been read before the digest fails; even
    // then no index may be written.
    changed.back() ^= 1;
    testing::write_file(f.feed / name, changed);
    // The object's path appears twice, once from the context and once from the cause: index_feed
    // knows no release path and passes the feed path as the name of the expected content.
    EXPECT_THAT(index_feed(f.feed, ProgressStyle::Silent, progress),
                FailsWith("cannot index the object " + name + ": Prüfsumme oder Größe falsch: " + name));
    EXPECT_FALSE(fs::exists(f.index(f.pack)));
}

TEST(ChunkIndexes, GcRemovesIndexesWithTheirObjectsAndOrphans) {
    for (const GcMode mode : {GcMode::Remove, GcMode::DryRun}) {
        SCOPED_TRACE(mode == GcMode::Remove ? "remove" : "dry run");
        Fixture f;
        ASSERT_THAT(f.publish(1), IsOk());
        const std::string new_pack = incompressible(2 * 1024 * 1024, 5);
        testing::write_file(f.release / "assets/pack.bin", new_pack);
        ASSERT_THAT(f.publish(2), IsOk());
        // An index whose object is gone, as an interrupted gc leaves it.
        const std::string orphan = sha256_hex("gone");
        testing::write_file(chunk_index_file(f.feed, orphan), "index of a removed object");
        auto gc = gc_feed(f.feed, 1, mode);
        ASSERT_THAT(gc, IsOk());
        // The index of the first pack, whose object goes with the first release, and the orphan.
        // The dry run must reach the same count with both files still in place.
        EXPECT_EQ(gc->indexes_removed, 2u);
        const bool removed = mode == GcMode::Remove;
        EXPECT_EQ(fs::exists(f.index(f.pack)), !removed);
        EXPECT_EQ(fs::exists(chunk_index_file(f.feed, orphan)), !removed);
        EXPECT_TRUE(fs::exists(f.index(new_pack)));
        // exact.bin belongs to both releases, so its object stays and its index with it.
        EXPECT_TRUE(fs::exists(f.index(f.at_threshold)));
        if (removed) {
            EXPECT_TRUE(f.check()->clean());
        }
    }
}

TEST(ChunkIndexes, ListingCountsIndexesAndTheirTemporaryFiles) {
    Fixture f;
    ASSERT_THAT(f.publish(1), IsOk());
    testing::write_file(f.feed / "chunks/.tmp-0123", "left by a cut run");
    testing::write_file(f.feed / "chunks/not-a-digest", "not the publisher's");
    auto inventory = list_feed(f.feed);
    ASSERT_THAT(inventory, IsOk());
    // Only the two published indexes count. The temporary file is listed apart, and the name that
    // is no digest appears in neither list.
    EXPECT_EQ(inventory->chunk_indexes.size(), 2u);
    EXPECT_EQ(inventory->temp_files, std::vector<std::string>{"chunks/.tmp-0123"});
    auto gc = gc_feed(f.feed, 1, GcMode::Remove);
    ASSERT_THAT(gc, IsOk());
    // The temporary file is cleared away by the same run but is not counted as an index.
    EXPECT_EQ(gc->indexes_removed, 0u);
    EXPECT_FALSE(fs::exists(f.feed / "chunks/.tmp-0123"));
    EXPECT_TRUE(fs::exists(f.feed / "chunks/not-a-digest"));
}

}  // namespace
}  // namespace kbo::release_tool
