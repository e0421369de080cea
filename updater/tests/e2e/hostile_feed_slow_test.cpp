// Hostile feeds that only the production time limits cut: a manifest and an object
// whose bodies trickle in too slowly to ever trip the socket's read timeout. They wait
// out the 15 s and 180 s request limits and carry the label "slow".
#include <gtest/gtest.h>

#include <set>

#include "testing/scripted_feed.h"
#include "transport/feed_transport.h"

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

// The rest of a run (verification, the game) takes far less than this.
constexpr auto k_run_margin = 10s;

// Whether the offered release was recorded as highest before the trickle began.
enum class StateAfter { Unchanged, HighestRaised };

struct Case {
    std::string name;
    std::function<void(ScriptedFeedInstallation&)> serve;
    std::chrono::seconds limit;  // the request limit that must cut the body
    StateAfter state_after;
};

// Test names carry the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

ReleaseBuilder release_3(const ScriptedFeedInstallation& s) {
    ReleaseBuilder release = s.inst.game_release(3);
    release.file("assets/maps/large.map", std::string(1000, 'l'));
    return release;
}

Script trickled(size_t size) {
    return {Step::send(http_response("200 OK", {"Content-Length: " + std::to_string(size), "Connection: close"})),
            Step::trickle(std::string(size, 't'), 2s)};
}

class HostileFeedSlow : public ::testing::TestWithParam<Case> {};

TEST_P(HostileFeedSlow, TrickleIsCutByItsRequestLimit) {
    const Case& c = GetParam();
    ScriptedFeedInstallation s;
    c.serve(s);
    const auto files_before = installation_files(s.inst.root());

    const TimedRun run = timed_run(s.inst, 900s);

    EXPECT_EQ(run.result.code, 0);
    EXPECT_EQ(run.result.log, log_of_refused_update(s.active.id.version, "Updateserver nicht erreichbar."));
    EXPECT_GE(run.took, c.limit);
    EXPECT_LT(run.took, c.limit + k_run_margin);
    auto files_after = installation_files(s.inst.root());
    // A cut object stays in the one kept staging folder for the next check, beside what
    // that staging verified.
    std::set<std::string> stagings;
    for (auto it = files_after.begin(); it != files_after.end();) {
        if (it->first.rfind("versions/.stage-", 0) != 0) {
            ++it;
            continue;
        }
        const std::string inside = it->first.substr(std::string("versions/").size());
        stagings.insert(inside.substr(0, inside.find('/')));
        it = files_after.erase(it);
    }
    EXPECT_LE(stagings.size(), 1u);
    if (c.state_after == StateAfter::HighestRaised) {
        files_after.erase("state.json");
        auto expected = files_before;
        expected.erase("state.json");
        EXPECT_EQ(files_after, expected);
        EXPECT_EQ(s.inst.state()["highest"]["version"], 3);
    } else {
        EXPECT_EQ(files_after, files_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, HostileFeedSlow,
    ::testing::Values(
        Case{"TrickledManifest",
             [](ScriptedFeedInstallation& s) {
                 s.feed.publish(release_3(s));
                 s.feed.serve("manifest.json", trickled(2000));
             },
             std::chrono::duration_cast<std::chrono::seconds>(REQUEST_TIME_LIMIT), StateAfter::Unchanged},
        Case{"TrickledObject",
             [](ScriptedFeedInstallation& s) {
                 const ReleaseBuilder release = release_3(s);
                 s.feed.publish(release);
                 s.feed.serve(ScriptedFeed::object_path(content_of(release, "assets/maps/large.map")), trickled(1000));
             },
             std::chrono::duration_cast<std::chrono::seconds>(OBJECT_TIME_LIMIT), StateAfter::HighestRaised}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kbo::testing
