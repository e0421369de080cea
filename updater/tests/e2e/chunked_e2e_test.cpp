// Chunked updates end to end: the built launcher updates a pack archive of release 1 to
// release 2 from a feed with chunk indexes, served by nginx (which answers ranges) or by
// the tests' counting file server.
#include <gtest/gtest.h>

#include <iostream>
#include <numeric>

#include "manifest/chunks.h"
#include "manifest/layout.h"
#include "manifest/release.h"
#include "testing/chunk_index.h"
#include "testing/e2e_fixture.h"
#include "testing/nginx.h"

namespace kbo::testing {
namespace {

constexpr size_t k_asset_bytes = 128 * 1024;
constexpr size_t k_assets = 128;  // a 16 MiB pack
const std::string k_pack_path = "assets/pack.bin";

std::string pack(const std::vector<uint64_t>& seeds) {
    std::string out;
    out.reserve(seeds.size() * k_asset_bytes);
    for (uint64_t seed : seeds) out += incompressible(k_asset_bytes, seed);
    return out;
}

std::vector<uint64_t> seeds() {
    std::vector<uint64_t> out(k_assets);
    std::iota(out.begin(), out.end(), uint64_t{100});
    return out;
}

// Patch (a): eight assets replaced in place, spread over the pack.
std::vector<uint64_t> eight_replaced() {
    std::vector<uint64_t> out = seeds();
    for (size_t i = 0; i < 8; ++i) out[5 + i * 16] = 10'000 + i;
    return out;
}

// Release 1 with the old pack active, release 2 with the new pack on the feed.
ReleaseId prepare(E2eInstallation& inst, const std::string& old_pack, const std::string& new_pack) {
    const auto [id1, nonce1] = inst.install_copy(inst.game_release(1).file(k_pack_path, old_pack));
    inst.init(id1);
    inst.write_state(state_json(id1, installed_json(id1, nonce1)));
    return inst.publish(inst.game_release(2).file(k_pack_path, new_pack));
}

TEST(ChunkedUpdateE2e, PatchOfEightAssetsOverNginxFetchesLittleMoreThanThem) {
    E2eInstallation inst;
    TempDir work;
    const std::string old_pack = pack(seeds());
    const std::string new_pack = pack(eight_replaced());
    const ReleaseId id2 = prepare(inst, old_pack, new_pack);
    write_chunk_index(inst.feed(), new_pack);
    std::optional<Nginx> nginx = Nginx::serve(work.path(), inst.feed());
    ASSERT_TRUE(nginx.has_value()) << "nginx did not start";
    inst.use_feed_url(nginx->base_url());

    const RunResult run = inst.run();

    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(inst.state()["active"]["id"]["sha256"], id2.sha256);
    const std::string object = "/" + feed_object_path(sha256_hex(new_pack));
    const std::string index = "/" + feed_chunk_index_path(sha256_hex(new_pack));
    uint64_t range_bytes = 0, index_bytes = 0, all_bytes = 0;
    size_t ranges = 0, requests = 0;
    for (const NginxRequest& r : nginx->requests()) {
        ++requests;
        all_bytes += r.body_bytes;
        if (r.uri == index) index_bytes += r.body_bytes;
        if (r.uri != object) continue;
        ++ranges;
        range_bytes += r.body_bytes;
        EXPECT_EQ(r.status, 206) << r.range;
        EXPECT_TRUE(r.range.starts_with("bytes=")) << r.range;
    }
    const uint64_t changed = 8 * k_asset_bytes;
    std::cout << "patch (a), 8 of " << k_assets << " assets of 128 KiB replaced in a pack of " << new_pack.size()
              << " bytes, over nginx: " << range_bytes << " bytes in " << ranges << " range requests ("
              << static_cast<double>(range_bytes) / static_cast<double>(changed) << " x the changed bytes), index "
              << index_bytes << " bytes, " << all_bytes << " body bytes in " << requests
              << " requests for the whole check\n";
    EXPECT_GE(range_bytes, changed);
    EXPECT_LE(range_bytes, 3 * changed);
    EXPECT_LE(ranges, 8u);
    EXPECT_GT(index_bytes, 0u);
}

// Whatever the index, the player's log reads as without one.
TEST(ChunkedUpdateE2e, AnIndexThatCannotBeUsedLeavesTheLogAsWithoutOne) {
    const std::string old_pack = pack(seeds());
    const std::string new_pack = pack(eight_replaced());
    struct Case {
        std::string name;
        std::optional<std::string> index;
    };
    const std::string good = chunk_index_of(new_pack);
    const std::vector<Case> cases = {
        {"no index", std::nullopt},
        {"a truncated index", good.substr(0, good.size() - 7)},
        {"the index of another object of the same size", chunk_index_of(old_pack)},
        {"a usable index", good},
    };
    std::optional<std::string> expected_log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eInstallation inst(FeedKind::Served);
        const ReleaseId id2 = prepare(inst, old_pack, new_pack);
        if (c.index) write_chunk_index(inst.feed(), new_pack, *c.index);
        inst.server().reset();

        const RunResult run = inst.run();

        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(inst.state()["active"]["id"]["sha256"], id2.sha256);
        if (!expected_log) expected_log = run.log;
        EXPECT_EQ(run.log, *expected_log);
    }
}

}  // namespace
}  // namespace kbo::testing
