// Scenarios that wait out the launcher's real time limits (75 s, 90 s, 630 s, and the
// 180 s of one object request over a slow link). They carry the label "slow", which the
// default test run leaves out.
#include <gtest/gtest.h>

#include "testing/e2e_fixture.h"
#include "testing/link_relay.h"
#include "testing/scripted_feed.h"
#include "transport/feed_transport.h"

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

ReleaseId install_first(E2eInstallation& inst) {
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);
    EXPECT_EQ(inst.run().code, 0);
    return r1;
}

TEST(LauncherSlow, PendingClientThatNeverConnectsIsEndedByItsLauncherAfter75Seconds) {
    E2eInstallation inst;
    install_first(inst);
    inst.publish(inst.game_release(2, "ready=never\nstay_ms=forever\n"));
    const RunResult run = inst.run({}, {}, 200s);
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_NE(run.log.find("Start fehlgeschlagen. Zeitlimit für die Serververbindung überschritten.\n"
                           "Start von Version 2 fehlgeschlagen: Keine Startbestätigung (Code 1).\n"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(inst.state()["rejected"], true);
    EXPECT_EQ(inst.state()["active"]["id"]["version"], 1);
}

TEST(LauncherSlow, HangingPlayLauncherIsEndedByTheInstalledLauncherAfter90Seconds) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);
    // Release 2's launcher hangs in its play run and never starts a game.
    ReleaseBuilder r2 = inst.game_release(2);
    r2.file("KeltoBrimleOskavane.exe", "#!/bin/sh\nexec sleep 1000\n");
    inst.publish(r2);
    const RunResult run = inst.run({}, {}, 200s);
    EXPECT_EQ(run.code, 3) << run.log;
    EXPECT_NE(run.log.find("Start von Version 2 fehlgeschlagen: Zeitlimit für die Serververbindung überschritten."),
              std::string::npos)
        << run.log;
}

TEST(LauncherSlow, HangingPrepareRunIsEndedAfter630SecondsAndTheUpdateCheckTakenOver) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);
    // The active release's launcher hangs when asked to prepare.
    ReleaseBuilder hanging = inst.game_release(2);
    hanging.file("KeltoBrimleOskavane.exe",
                 "#!/bin/sh\n[ \"$1\" = --kbo-prepare ] && exec sleep 1000\nexit 1\n");
    const auto [id2, nonce] = inst.install_copy(hanging);
    nlohmann::ordered_json state = {
        {"format", 1}, {"channel", "stable"}, {"highest", {{"version", 2}, {"sha256", id2.sha256}}},
        {"active", {{"id", {{"version", 2}, {"sha256", id2.sha256}}}, {"nonce", nonce}}},
        {"previous", nullptr}, {"pending", nullptr}, {"rejected", false}};
    write_file(inst.root() / "state.json", state.dump(2));
    ReleaseBuilder r3 = inst.game_release(3);
    inst.publish(r3);
    const RunResult run = inst.run({}, {}, 800s);
    EXPECT_NE(run.log.find("Updateprüfung wird vom Startprogramm übernommen: Zeitlimit für das Update überschritten.\n"),
              std::string::npos)
        << run.log;
    // The own update check staged release 3, which then starts and is confirmed.
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(inst.state()["active"]["id"]["version"], 3);
}

TEST(LauncherSlow, ObjectLargerThanOneRequestCanFetchArrivesInTheNextCheck) {
    // 64 KiB/s: one object request of 180 s carries 11.25 MiB, the object has 12 MiB.
    constexpr uint64_t k_rate = 64 * 1024;
    const std::string large(12 * 1024 * 1024, 'L');
    ScriptedFeedInstallation s;
    ReleaseBuilder release = s.inst.game_release(3);
    release.file("assets/maps/huge.map", large);
    s.feed.publish(release);
    LinkRelay link(s.feed.port(), {.one_way_delay = 20ms, .bytes_per_second = k_rate});
    s.inst.use_feed_url(link.base_url());

    const TimedRun first = timed_run(s.inst, 400s);
    EXPECT_EQ(first.result.code, 0);
    EXPECT_EQ(first.result.log, log_of_refused_update(2, "Updateserver nicht erreichbar."));
    EXPECT_GE(first.took, OBJECT_TIME_LIMIT);
    EXPECT_EQ(s.inst.state()["highest"]["version"], 3);

    const TimedRun second = timed_run(s.inst, 400s);
    EXPECT_EQ(second.result.code, 0) << second.result.log;
    EXPECT_NE(second.result.log.find("Version 3 nach Serververbindung bestätigt.\n"), std::string::npos)
        << second.result.log;
    EXPECT_EQ(s.inst.state()["active"]["id"]["version"], 3);
    // The second check asked for the rest only; nothing but what was in flight at the
    // cut came twice.
    const std::string object = "GET /" + ScriptedFeed::object_path(large) + " ";
    std::vector<std::string> ranges;
    for (const std::string& head : s.feed.heads()) {
        if (head.rfind(object, 0) != 0) continue;
        const size_t at = head.find("\r\nRange: ");
        ranges.push_back(at == std::string::npos ? "" : head.substr(at + 2, head.find("\r\n", at + 2) - at - 2));
    }
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1].rfind("Range: bytes=", 0), 0u) << ranges[1];
    EXPECT_NE(ranges[1], "Range: bytes=0-");
    EXPECT_LE(link.bytes_to_clients(), large.size() + large.size() / 20);
}

}  // namespace
}  // namespace kbo::testing
