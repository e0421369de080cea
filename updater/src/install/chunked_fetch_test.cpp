// Staging a large object that replaces a file of the active copy: the parts its chunk
// index names come from that file, the rest in range requests, and whatever the index or
// the server says, only the object of the signed digest is installed.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/chunked_fetch.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "manifest/chunks.h"
#include "manifest/layout.h"
#include "manifest/release.h"
#include "testing/chunk_index.h"
#include "testing/counting_file_server.h"
#include "testing/hostile_server.h"
#include "testing/install_fixture.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::incompressible;
using testing::read_file;
using testing::ReleaseBuilder;
using testing::TempDir;
using testing::write_file;

constexpr uint64_t k_now = testing::k_test_issued_at + 60;
constexpr std::string_view k_nonce_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string k_pack_path = "assets/pack.bin";
constexpr size_t k_asset_bytes = 64 * 1024;
constexpr size_t k_assets = 48;  // a 3 MiB pack

// A pack archive: the incompressible assets of these seeds, one after another.
std::string pack(const std::vector<uint64_t>& seeds) {
    std::string out;
    for (uint64_t seed : seeds) out += incompressible(k_asset_bytes, seed);
    return out;
}

std::vector<uint64_t> asset_seeds() {
    std::vector<uint64_t> seeds(k_assets);
    for (size_t i = 0; i < seeds.size(); ++i) seeds[i] = 1000 + i;
    return seeds;
}

// How the feed reaches the installation.
enum class Serving {
    Ranges,     // the counting file server, which answers ranges
    NoRanges,   // a server that answers every request with the whole file
    LocalFeed,  // the launcher's own local update server, which ignores Range too
};

// Release 5 active with the old pack; the feed offers release 6 with the new one.
class PackUpdate {
public:
    PackUpdate(Serving serving, const std::string& old_pack, const std::string& new_pack)
        : old_release(ReleaseBuilder().version(5).file("assets/small.txt", "small\n").file(k_pack_path, old_pack)),
          new_release(ReleaseBuilder(old_release).version(6).file(k_pack_path, new_pack)),
          m_new_pack(new_pack),
          m_counting(serving == Serving::Ranges ? std::make_unique<testing::CountingFileServer>(feed) : nullptr),
          m_whole(serving == Serving::NoRanges
                      ? std::make_unique<testing::HostileServer>(testing::Responder(
                            [folder = feed](const std::string& head) { return whole_file(folder, head); }))
                      : nullptr),
          installation(open_at(root, feed_json())) {
        active = testing::write_version(installation, old_release, k_nonce_a);
        state.format = k_state_format;
        state.channel = std::string(testing::k_test_channel);
        state.active = active;
        state.highest = active.id;
        EXPECT_THAT(save_state(installation, state), IsOk());
        auto verified = verify_version(installation, active, CheckTime::Skip);
        EXPECT_THAT(verified, IsOk());
        active_copy = ActiveCopy{active, std::move(verified).value()};
        publish(new_release);
    }

    Status run() {
        UpdateOptions options;
        options.now = testing::fixed_time(k_now);
        return run_update(installation, state, &active_copy, options);
    }

    // The new pack's digest, its object's and its index's feed paths.
    std::string new_digest() const { return sha256_hex(m_new_pack); }
    std::string object() const { return feed_object_path(new_digest()); }
    std::string index() const { return feed_chunk_index_path(new_digest()); }

    // The staged copy is release 6 and verifies; its pack is the new one.
    void expect_new_release_pending() {
        ASSERT_TRUE(state.pending.has_value());
        EXPECT_EQ(state.pending->id.version, 6u);
        EXPECT_THAT(verify_version(installation, *state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
        EXPECT_TRUE(read_file(version_dir(installation, *state.pending) / k_pack_path) == m_new_pack);
    }

    // The requests for `path` and the body bytes they asked for (the whole object for a
    // request without a range), from the counting server.
    size_t requests_for(const std::string& path) const {
        const auto paths = m_counting->request_paths();
        return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
    }
    std::vector<std::string> ranges_for(const std::string& path) const {
        std::vector<std::string> ranges;
        const auto paths = m_counting->request_paths();
        const auto all = m_counting->request_ranges();
        for (size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] == path) ranges.push_back(all[i]);
        }
        return ranges;
    }
    uint64_t object_bytes_fetched() const {
        uint64_t bytes = 0;
        for (const std::string& range : ranges_for(object())) {
            if (range.empty()) {
                bytes += m_new_pack.size();
                continue;
            }
            const size_t dash = range.find('-');
            bytes += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
        }
        return bytes;
    }
    // The staging folders a check kept in versions/.
    std::vector<fs::path> stagings() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(versions_dir(installation))) {
            if (entry.path().filename().string().starts_with(k_staging_prefix)) found.push_back(entry.path());
        }
        return found;
    }
    bool stagings_empty() const { return stagings().empty(); }
    testing::CountingFileServer& counting() { return *m_counting; }
    testing::HostileServer& whole_server() { return *m_whole; }

private:
    void publish(const ReleaseBuilder& release) {
        for (const auto& [path, content] : release.files()) write_file(feed / feed_object_path(sha256_hex(content)), content);
        const auto signed_manifest = testing::sign_manifest(release.manifest());
        write_file(feed / k_manifest_file, signed_manifest.bytes);
        write_file(feed / feed_signature_path(sha256_hex(signed_manifest.bytes)), signed_manifest.signature);
    }
    static testing::Script whole_file(const fs::path& folder, const std::string& head) {
        const std::string target = testing::request_target(head);
        const fs::path file = folder / target.substr(1);
        if (target.find("..") != std::string::npos || !fs::is_regular_file(file)) {
            return {testing::Step::send(testing::http_response("404 Not Found", {"Content-Length: 0", "Connection: close"}))};
        }
        const std::string body = read_file(file);
        return {testing::Step::send(testing::http_response(
            "200 OK", {"Content-Length: " + std::to_string(body.size()), "Connection: close"}, body))};
    }

    std::string feed_json() const {
        if (m_counting) return R"({"url": ")" + m_counting->base_url() + R"("})";
        if (m_whole) return R"({"url": ")" + m_whole->base_url() + R"("})";
        return R"({"local": "feed"})";
    }
    static Installation open_at(const fs::path& root, const std::string& feed_json) {
        write_file(root / k_settings_file, testing::install_json(testing::test_minimum(), feed_json));
        auto opened = open_installation(root);
        EXPECT_THAT(opened, IsOk());
        return std::move(opened).value();
    }

public:
    TempDir project;
    fs::path root = project / "dist";
    fs::path feed = project / "feed";
    ReleaseBuilder old_release;
    ReleaseBuilder new_release;

private:
    std::string m_new_pack;
    // After the feed folder they serve, before the installation that names them.
    std::unique_ptr<testing::CountingFileServer> m_counting;
    std::unique_ptr<testing::HostileServer> m_whole;

public:
    Installation installation;
    State state;
    Installed active;
    ActiveCopy active_copy;
};

// The bytes in which two packs differ, at least: what a fetch of only the changes needs.
uint64_t changed_asset_bytes(const std::vector<uint64_t>& old_seeds, const std::vector<uint64_t>& new_seeds) {
    const std::set<uint64_t> old_set(old_seeds.begin(), old_seeds.end());
    return static_cast<uint64_t>(std::count_if(new_seeds.begin(), new_seeds.end(),
                                               [&](uint64_t seed) { return !old_set.count(seed); })) *
           k_asset_bytes;
}

TEST(ChunkedStaging, TakesUnchangedChunksFromTheActiveFileAndFetchesTheRestInRanges) {
    const std::vector<uint64_t> old_seeds = asset_seeds();
    struct Case {
        std::string name;
        std::vector<uint64_t> new_seeds;
        size_t places_changed;
    };
    std::vector<uint64_t> replaced = old_seeds;
    replaced[5] = 1;
    replaced[30] = 2;
    std::vector<uint64_t> inserted = replaced;
    inserted.insert(inserted.begin() + 20, {3, 4, 5});
    // Two runs of ten assets swapped: three new places where assets meet.
    std::vector<uint64_t> reordered = old_seeds;
    std::rotate(reordered.begin() + 10, reordered.begin() + 20, reordered.begin() + 30);
    const std::vector<Case> cases = {
        {"two assets replaced in place", replaced, 2},
        {"and three inserted in the middle", inserted, 3},
        {"runs of assets in another order", reordered, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string new_pack = pack(c.new_seeds);
        PackUpdate s(Serving::Ranges, pack(old_seeds), new_pack);
        testing::write_chunk_index(s.feed, new_pack);

        ASSERT_THAT(s.run(), IsOk());

        s.expect_new_release_pending();
        // The index's head and groups, then the records of the changed groups: no more
        // than one request for each changed place.
        EXPECT_LE(s.requests_for(s.index()), 1 + c.places_changed);
        for (const std::string& range : s.ranges_for(s.index())) EXPECT_TRUE(range.starts_with("bytes=")) << range;
        const std::vector<std::string> ranges = s.ranges_for(s.object());
        ASSERT_FALSE(ranges.empty());
        for (const std::string& range : ranges) EXPECT_TRUE(range.starts_with("bytes=")) << range;
        // Every changed byte comes from the feed, and little besides: chunks that straddle
        // an edit, never the unchanged rest.
        const uint64_t changed = changed_asset_bytes(old_seeds, c.new_seeds);
        EXPECT_GE(s.object_bytes_fetched(), changed);
        EXPECT_LT(s.object_bytes_fetched(), changed + new_pack.size() / 3);
        // Neighbouring missing chunks go in one range: no more requests than changed places.
        EXPECT_LE(ranges.size(), c.places_changed);
    }
}

TEST(ChunkedStaging, AShortReusedStretchBetweenTwoChangesIsFetchedInTheirRange) {
    const std::string old_pack = pack(asset_seeds());
    const std::vector<Chunk> chunks = testing::chunks_of(old_pack);
    // Past the first chunks: one chunk, shorter than the joining limit, and the fewest
    // chunks from there that reach it.
    const size_t first = 3;
    ASSERT_LT(chunks[first].length, k_reused_gap_fetched);
    size_t reaching = first;
    for (uint64_t length = 0; (length += chunks[reaching].length) < k_reused_gap_fetched;) ++reaching;
    ASSERT_LT(reaching + 1, chunks.size());
    struct Case {
        std::string name;
        size_t last;  // chunks first..last stay while both of their neighbours change
        size_t ranges;
    };
    const std::vector<Case> cases = {
        {"a short stretch is fetched with its neighbours", first, 1},
        {"a long one is taken from disk", reaching, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string new_pack = old_pack;
        // One byte changed in the middle of each neighbour, where no cut point moves.
        for (const Chunk& changed : {chunks[first - 1], chunks[c.last + 1]}) {
            new_pack[changed.offset + changed.length / 2] ^= 0x5a;
        }
        const std::vector<Chunk> new_chunks = testing::chunks_of(new_pack);
        ASSERT_EQ(new_chunks.size(), chunks.size());
        for (size_t i = first; i <= c.last; ++i) ASSERT_EQ(new_chunks[i].sha256, chunks[i].sha256);
        PackUpdate s(Serving::Ranges, old_pack, new_pack);
        testing::write_chunk_index(s.feed, new_pack);

        ASSERT_THAT(s.run(), IsOk());

        s.expect_new_release_pending();
        EXPECT_EQ(s.ranges_for(s.object()).size(), c.ranges);
    }
}

TEST(ChunkedStaging, AnyIndexFaultFetchesTheWholeObjectAsWithoutAnIndex) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[7] = 1;
    const std::string old_pack = pack(asset_seeds());
    const std::string new_pack = pack(new_seeds);
    const std::vector<Chunk> chunks = testing::chunks_of(new_pack);
    const std::string good = encode_chunk_index(chunks);
    auto with_lengths = [&](uint32_t first, uint32_t second) {
        std::vector<Chunk> changed = chunks;
        changed[0].length = first;
        changed[1].length = second;
        return encode_chunk_index(changed);
    };
    auto with_byte = [&](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::vector<Chunk> many(new_pack.size() / k_chunk_min_bytes + 1, Chunk{0, k_chunk_min_bytes, {}});
    struct Case {
        std::string name;
        std::optional<std::string> index;  // none: no index on the feed (404)
    };
    const std::vector<Case> cases = {
        {"no index", std::nullopt},
        {"lengths that do not add up", with_lengths(chunks[0].length + 1, chunks[1].length)},
        {"too many chunks", encode_chunk_index(many)},
        {"a chunk shorter than the minimum", with_lengths(k_chunk_min_bytes - 1, chunks[0].length + chunks[1].length - k_chunk_min_bytes + 1)},
        {"a truncated record", good.substr(0, good.size() - 1)},
        {"an earlier version", with_byte(4, 1)},
        {"an oversize body", good + std::string(chunk_index_limit(new_pack.size()), 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackUpdate s(Serving::Ranges, old_pack, new_pack);
        if (c.index) testing::write_chunk_index(s.feed, new_pack, *c.index);

        ASSERT_THAT(s.run(), IsOk());

        s.expect_new_release_pending();
        EXPECT_GE(s.requests_for(s.index()), 1u);
        EXPECT_EQ(s.ranges_for(s.object()), std::vector<std::string>{""});
    }
}

// Records that their group's digest disowns end the index where they are needed: what was
// assembled before stays, and the rest of the object comes in one request from there.
TEST(ChunkedStaging, RecordsThatAreNotTheirGroupsEndTheIndexThere) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[40] = 1;
    const std::string old_pack = pack(asset_seeds());
    const std::string new_pack = pack(new_seeds);
    const std::vector<Chunk> chunks = testing::chunks_of(new_pack);
    std::string index = encode_chunk_index(chunks);
    // A digest byte of the first chunk record of the changed asset's group changed, its
    // group record left as it was.
    const std::vector<ChunkGroup> groups = group_chunks(chunks);
    const uint64_t changed_at = 40 * k_asset_bytes;
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const ChunkGroup& g) { return g.offset + g.length > changed_at; });
    ASSERT_NE(group, groups.end());
    const ChunkIndexHead head{static_cast<uint32_t>(chunks.size()), static_cast<uint32_t>(groups.size())};
    index[head.records_at(group->first_chunk) + 4] ^= 1;
    PackUpdate s(Serving::Ranges, old_pack, new_pack);
    testing::write_chunk_index(s.feed, new_pack, index);

    ASSERT_THAT(s.run(), IsOk());

    s.expect_new_release_pending();
    const std::vector<std::string> ranges = s.ranges_for(s.object());
    ASSERT_EQ(ranges.size(), 1u);
    // Everything before that group came from disk.
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(group->offset) + "-");
    EXPECT_TRUE(s.stagings_empty());
}

TEST(ChunkedStaging, AsksForAnIndexOnlyWhereALocalFileCanBeReused) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[7] = 1;
    const std::string new_pack = pack(new_seeds);
    struct Case {
        std::string name;
        std::string old_pack;
        bool active_given;
        std::string pack_path;  // where the new pack lives in release 6
    };
    const std::string large = pack(asset_seeds());
    const std::vector<Case> cases = {
        {"no active copy", large, false, k_pack_path},
        {"no active file at the path", large, true, "assets/other.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackUpdate s(Serving::Ranges, c.old_pack, new_pack);
        if (c.pack_path != k_pack_path) {
            ReleaseBuilder moved = ReleaseBuilder(s.old_release).version(6).remove(k_pack_path).file(c.pack_path, new_pack);
            const auto signed_manifest = testing::sign_manifest(moved.manifest());
            write_file(s.feed / k_manifest_file, signed_manifest.bytes);
            write_file(s.feed / feed_signature_path(sha256_hex(signed_manifest.bytes)), signed_manifest.signature);
        }
        testing::write_chunk_index(s.feed, new_pack);
        UpdateOptions options;
        options.now = testing::fixed_time(k_now);

        ASSERT_THAT(run_update(s.installation, s.state, c.active_given ? &s.active_copy : nullptr, options), IsOk());

        EXPECT_EQ(s.counting().requests(std::string(k_feed_chunks) + "/"), 0u);
        EXPECT_EQ(s.ranges_for(s.object()), std::vector<std::string>{""});
    }
    // An object below the size that gets an index: the small file changes, no index is asked for.
    PackUpdate s(Serving::Ranges, large, large);
    const ReleaseBuilder small_changed = ReleaseBuilder(s.old_release).version(6).file("assets/small.txt", "changed\n");
    for (const auto& [path, content] : small_changed.files()) write_file(s.feed / feed_object_path(sha256_hex(content)), content);
    testing::write_chunk_index(s.feed, "changed\n");
    const auto signed_manifest = testing::sign_manifest(small_changed.manifest());
    write_file(s.feed / k_manifest_file, signed_manifest.bytes);
    write_file(s.feed / feed_signature_path(sha256_hex(signed_manifest.bytes)), signed_manifest.signature);
    ASSERT_THAT(s.run(), IsOk());
    EXPECT_EQ(s.counting().requests(std::string(k_feed_chunks) + "/"), 0u);
}

TEST(ChunkedStaging, ALyingIndexInstallsNothingWrongAndCostsAtMostOneMoreObject) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[7] = 1;
    const std::string old_pack = pack(asset_seeds());
    const std::string new_pack = pack(new_seeds);
    ASSERT_EQ(old_pack.size(), new_pack.size());
    std::vector<Chunk> wrong_digests = testing::chunks_of(new_pack);
    for (Chunk& chunk : wrong_digests) chunk.sha256[0] ^= 1;
    struct Case {
        std::string name;
        std::string index;
        std::vector<std::string> ranges;  // of the object's requests; "" for the whole
    };
    const std::vector<Case> cases = {
        // Every chunk claims the old file's content: the assembly is the old pack, which
        // fails the digest, and the object comes whole.
        {"an object that does not match its index", testing::chunk_index_of(old_pack), {""}},
        // Nothing local matches: every byte comes in ranges from the object itself.
        {"right lengths, wrong digests", encode_chunk_index(wrong_digests),
         {"bytes=0-" + std::to_string(new_pack.size() - 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackUpdate s(Serving::Ranges, old_pack, new_pack);
        testing::write_chunk_index(s.feed, new_pack, c.index);

        ASSERT_THAT(s.run(), IsOk());

        s.expect_new_release_pending();
        EXPECT_EQ(s.ranges_for(s.object()), c.ranges);
        EXPECT_LE(s.object_bytes_fetched(), new_pack.size());
        EXPECT_TRUE(s.stagings_empty());
    }
}

TEST(ChunkedStaging, AServerWithoutRangesGivesTheWholeObjectInOnePlainRequest) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[7] = 1;
    const std::string old_pack = pack(asset_seeds());
    const std::string new_pack = pack(new_seeds);
    for (const Serving serving : {Serving::NoRanges, Serving::LocalFeed}) {
        SCOPED_TRACE(serving == Serving::NoRanges ? "a server that ignores Range" : "the local update server");
        PackUpdate s(serving, old_pack, new_pack);
        testing::write_chunk_index(s.feed, new_pack);

        ASSERT_THAT(s.run(), IsOk());

        s.expect_new_release_pending();
        if (serving != Serving::NoRanges) continue;
        // The index was asked for in a range and came whole: the server has no ranges, so
        // the object is asked for once, whole, and its answer read to the end.
        std::vector<std::string> index_heads, object_heads;
        for (const std::string& head : s.whole_server().requests()) {
            if (testing::request_target(head) == "/" + s.index()) index_heads.push_back(head);
            if (testing::request_target(head) == "/" + s.object()) object_heads.push_back(head);
        }
        ASSERT_EQ(index_heads.size(), 1u);
        EXPECT_NE(index_heads[0].find("\r\nRange: bytes=0-"), std::string::npos) << index_heads[0];
        ASSERT_EQ(object_heads.size(), 1u);
        EXPECT_EQ(object_heads[0].find("Range:"), std::string::npos) << object_heads[0];
    }
}

TEST(ChunkedStaging, ACutAssemblyIsContinuedByTheNextCheck) {
    std::vector<uint64_t> new_seeds = asset_seeds();
    new_seeds[12] = 1;
    new_seeds[30] = 2;
    const std::string old_pack = pack(asset_seeds());
    const std::string new_pack = pack(new_seeds);
    PackUpdate s(Serving::Ranges, old_pack, new_pack);
    testing::write_chunk_index(s.feed, new_pack);
    // Where the first range begins: at the first chunk the old pack does not have.
    std::set<std::array<unsigned char, 32>> old_digests;
    for (const Chunk& chunk : testing::chunks_of(old_pack)) old_digests.insert(chunk.sha256);
    uint64_t first_missing = 0;
    for (const Chunk& chunk : testing::chunks_of(new_pack)) {
        if (!old_digests.count(chunk.sha256)) {
            first_missing = chunk.offset;
            break;
        }
    }
    ASSERT_GT(first_missing, 0u);
    // The first range request, as an undisturbed check makes it, ends after 1,000 bytes.
    size_t first_range = 0;
    {
        PackUpdate calibration(Serving::Ranges, old_pack, new_pack);
        testing::write_chunk_index(calibration.feed, new_pack);
        ASSERT_THAT(calibration.run(), IsOk());
        const auto paths = calibration.counting().request_paths();
        first_range = static_cast<size_t>(std::find(paths.begin(), paths.end(), calibration.object()) - paths.begin()) + 1;
        ASSERT_LE(first_range, paths.size());
    }
    s.counting().interrupt({.request = first_range, .body_prefix = first_missing + 1000, .action = [] {}, .then_answer = false});

    EXPECT_THAT(s.run(), FailsWith("Updateserver nicht erreichbar."));

    ASSERT_EQ(s.stagings().size(), 1u);
    const fs::path partial = s.stagings()[0] / (std::string(k_partial_prefix) + s.new_digest());
    const std::string prefix = read_file(partial);
    ASSERT_GT(prefix.size(), first_missing);
    EXPECT_TRUE(prefix == new_pack.substr(0, prefix.size()));

    s.counting().reset();
    ASSERT_THAT(s.run(), IsOk());

    s.expect_new_release_pending();
    const std::vector<std::string> ranges = s.ranges_for(s.object());
    ASSERT_FALSE(ranges.empty());
    EXPECT_TRUE(ranges[0].starts_with("bytes=" + std::to_string(prefix.size()) + "-")) << ranges[0];
    EXPECT_TRUE(s.stagings_empty());
}

}  // namespace
}  // namespace kbo
