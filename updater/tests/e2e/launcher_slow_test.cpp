// Scenarios that wait out the launcher's real time limits (75 s, 90 s, 630 s). They
// carry the label "slow", which the default test run leaves out.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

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

}  // namespace
}  // namespace kbo::testing
