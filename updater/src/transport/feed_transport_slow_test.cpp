// The production time limits, waited out for real (label "slow").
#include "transport/feed_transport.h"

#include "files/safe_files.h"
#include "testing/hostile_server.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using namespace std::chrono_literals;
using testing::HostileServer;
using testing::http_response;
using testing::Step;

TEST(ProductionLimits, StalledObjectIsCutByTheIoTimeoutLongBeforeItsRequestLimit) {
    // The server would finish after 40 s, well within the object limit of 180 s.
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 4"}, "ab")), Step::pause(40s), Step::send("cd")});
    auto transport = open_feed("/nowhere/dist", FeedUrl{server.base_url()});
    ASSERT_THAT(transport, IsOk());
    auto body = fetch_strict(*transport, "objects/" + std::string(64, 'a'), 4, Exact::Yes);
    ASSERT_THAT(body, IsOk());
    EXPECT_THAT(read_limited(*body, 4), FailsWith("Updateserver nicht erreichbar."));
}

TEST(ProductionLimits, SlowManifestIsCutByTheRequestLimit) {
    // One byte every 5 s keeps every socket wait short; the whole takes 100 s.
    HostileServer server({Step::send(http_response("200 OK", {}, "")), Step::trickle(std::string(20, 'm'), 5s)});
    auto transport = open_feed("/nowhere/dist", FeedUrl{server.base_url()});
    ASSERT_THAT(transport, IsOk());
    auto body = fetch_strict(*transport, "manifest.json", 4096, Exact::No);
    ASSERT_THAT(body, IsOk());
    EXPECT_THAT(read_limited(*body, 4096), FailsWith("Updateserver nicht erreichbar."));
}

}  // namespace
}  // namespace kbo
