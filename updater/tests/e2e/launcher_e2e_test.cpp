// The launcher end to end: real installations in temporary folders, releases of the
// fake game signed with the test key, the built launcher run as a process.
#include <gtest/gtest.h>

#include "files/safe_files.h"
#include "testing/e2e_fixture.h"
#include "testing/fake_game.h"
#include "testing/link_relay.h"

#ifndef _WIN32
#include <signal.h>

#include <thread>
#endif

namespace kbo::testing {
namespace {

// First line of an expected log. lines() puts it in front of the listed entries, and the
// prepare-run test writes it to launcher.log by hand.
constexpr std::string_view k_header = "Kelto Brimle Oskavane\n";

// Builds the text of a whole launcher.log, each entry closed by a newline. Tests compare it with
// ==, so an extra, missing or reordered log line fails them. For example, one entry "Version 1
// geprüft und bereitgestellt." gives two lines, the header and that entry.
std::string lines(std::initializer_list<std::string> items) {
    std::string out(k_header);
    for (const auto& item : items) out += item + "\n";
    return out;
}

// The nonce of a recorded copy of the state, e.g. state["active"].
std::string nonce_of(const nlohmann::json& record) { return record.at("nonce").get<std::string>(); }

class LauncherE2e : public ::testing::Test {
protected:
    // An installation whose first run installs and confirms release 1 (as a player's
    // first start does), with `conf` as release 1's game behaviour.
    ReleaseId install_first(E2eInstallation& inst, const std::string& conf = "") {
        // The release is published before init because init takes the identity that publish
        // returns.
        const ReleaseId r1 = inst.publish(inst.game_release(1, conf));
        inst.init(r1);
        const RunResult first = inst.run();
        // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning
        // void and this helper returns the identity. A failed first run is therefore reported, but
        // the calling test goes on.
        EXPECT_EQ(first.code, 0) << first.log;
        return r1;
    }
};

TEST_F(LauncherE2e, FreshInstallationIsUpdatedAndConfirmed) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);

    const RunResult first = inst.run();
    EXPECT_EQ(first.code, 0);
    // With no active version yet, the log has no line about a check for updates. That line appears
    // in the second run below.
    EXPECT_EQ(first.log, lines({"Signierter Launcher v1 startet das Spiel.", "Version 1 nach Serververbindung bestätigt.",
                                "Spiel beendet (Code 0)."}));
    const auto state = inst.state();
    ASSERT_TRUE(state["active"].is_object()) << state.dump();
    EXPECT_EQ(state["active"]["id"]["sha256"], r1.sha256);
    EXPECT_TRUE(state["pending"].is_null());
    // A version folder is named "v", the version, "-" and the nonce recorded in state.json.
    // Comparing the whole list also shows that one install leaves one folder.
    EXPECT_EQ(inst.version_folders(), std::vector<std::string>{"v1-" + nonce_of(state["active"])});

    // The next start hands the update check to the signed launcher of the active version.
    const RunResult second = inst.run();
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.log, lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v1 startet das Spiel.",
                                 "Version 1 nach Serververbindung bestätigt.", "Spiel beendet (Code 0)."}));
    // Nothing newer is on offer, so the state must be the same down to the nonce; a needless
    // second copy of release 1 would have a different one.
    EXPECT_EQ(inst.state(), state);
    // No start folder stays behind.
    for (const auto& e : fs::directory_iterator(inst.root())) {
        // rfind with position 0 can match at the start of the name alone, so it returns 0 for a
        // name beginning with ".start-" and npos for others.
        EXPECT_NE(e.path().filename().string().rfind(".start-", 0), 0u) << e.path();
    }
}

TEST_F(LauncherE2e, SecondReleaseFetchesOnlyTheChangedObject) {
    E2eInstallation inst(FeedKind::Served);
    const ReleaseId r1 = install_first(inst);
    const size_t first_requests = inst.object_requests();
    // The first install has to fetch the objects themselves. This lower bound also shows that the
    // counter works, without which the difference taken below would mean little.
    EXPECT_GE(first_requests, 5u);

    ReleaseBuilder r2 = inst.game_release(2);
    r2.file("assets/maps/start.map", "a changed map\n");
    const ReleaseId id2 = inst.publish(r2);
    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 0) << run.log;
    // The counter runs on across both launches, so the first install's share is subtracted: if
    // that took 5 requests, the total must now be 6. Files whose content did not change must not
    // be requested again.
    EXPECT_EQ(inst.object_requests() - first_requests, 1u);
    const auto state = inst.state();
    EXPECT_EQ(state["active"]["id"]["sha256"], id2.sha256);
    EXPECT_EQ(state["previous"]["id"]["sha256"], r1.sha256);
    EXPECT_EQ(state["highest"]["version"], 2);
}

TEST_F(LauncherE2e, FailingPendingVersionFallsBackAndIsRejected) {
    E2eInstallation inst;
    const ReleaseId r1 = install_first(inst);
    // Taken before the update so that the check after the fallback can tell the same copy of
    // release 1 from a newly made one.
    const std::string active_nonce = nonce_of(inst.state()["active"]);
    // A game that ends with a non-zero code before it reports ready counts as a failed start. The
    // launcher then tries release 1 within the same run, and that game's 0 becomes the exit code.
    inst.publish(inst.game_release(2, "ready=never\nexit_code=1\n"));

    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(run.log, lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v2 startet das Spiel.",
                              "Spiel ohne Verbindung beendet (Code 1).",
                              "Start von Version 2 fehlgeschlagen: Keine Startbestätigung (Code 3).",
                              "Signierter Launcher v1 startet das Spiel.", "Version 1 nach Serververbindung bestätigt.",
                              "Spiel beendet (Code 0)."}));
    const auto state = inst.state();
    // Parsing the dumped text gives a plain nlohmann::json, which sorts its keys, so the order in
    // which installed_json writes them has no bearing on the comparison.
    EXPECT_EQ(state["active"], nlohmann::json::parse(installed_json(r1, active_nonce).dump()));
    EXPECT_TRUE(state["pending"].is_null());
    EXPECT_EQ(state["rejected"], true);
    // The highest version stays at 2 although release 1 is active again: it records the newest
    // release accepted from the feed, not the one in use.
    EXPECT_EQ(state["highest"]["version"], 2);

    // A rejected release is not staged again.
    const RunResult again = inst.run();
    EXPECT_EQ(again.code, 0);
    // "v2" occurs in "Signierter Launcher v2 startet das Spiel.", so its absence shows that
    // release 2 was not tried again.
    EXPECT_EQ(again.log.find("v2"), std::string::npos) << again.log;
}

// Release 1 is the sole candidate, so there is nothing to fall back to. The launcher then ends
// with its own code 3, and the game's 9 appears just in the log.
TEST_F(LauncherE2e, EveryCandidateFailing) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1, "ready=never\nexit_code=9\n"));
    inst.init(r1);
    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.log, lines({"Signierter Launcher v1 startet das Spiel.", "Spiel ohne Verbindung beendet (Code 9).",
                              "Start von Version 1 fehlgeschlagen: Keine Startbestätigung (Code 3).",
                              "Spielstart fehlgeschlagen. Bitte die Serververbindung prüfen. Details stehen in launcher.log."}));
}

TEST_F(LauncherE2e, DamagedActiveCopyIsRepairedByAFreshPendingCopy) {
    E2eInstallation inst;
    install_first(inst);
    const std::string old_nonce = nonce_of(inst.state()["active"]);
    // Overwrites one file inside the active copy, so its content no longer matches the signed
    // manifest while state.json still names that copy.
    write_file(inst.root() / "versions" / ("v1-" + old_nonce) / "assets" / "maps" / "start.map", "map of release X\n");

    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 0) << run.log;
    // Compares the start of the log: the header and the damage report must come first, and what
    // follows is left open.
    EXPECT_EQ(run.log.rfind("Kelto Brimle Oskavane\nAktive Version beschädigt: Prüfsumme oder Größe falsch: assets/maps/start.map\n", 0), 0u)
        << run.log;
    const auto state = inst.state();
    // The release is the same but its nonce is new, so the repair made a fresh copy instead of
    // patching the damaged folder. The damaged one must not become the previous version either,
    // since that would offer it as a fallback.
    EXPECT_NE(nonce_of(state["active"]), old_nonce);
    EXPECT_TRUE(state["previous"].is_null());
    // The damaged copy is not a verified copy, so pruning leaves it alone.
    EXPECT_EQ(inst.version_folders().size(), 2u);
}

TEST_F(LauncherE2e, PlayerQuitsBeforeConnecting) {
    E2eInstallation inst;
    install_first(inst);
    const auto before = inst.state();
    // Ending with code 0 before any connection is taken as the player quitting. Unlike code 1 in
    // the fallback test, it neither rejects release 2 nor starts release 1.
    ReleaseBuilder r2 = inst.game_release(2, "ready=never\nexit_code=0\n");
    inst.publish(r2);
    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.log, lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v2 startet das Spiel.",
                              "Spiel ohne Verbindung beendet (Code 0)."}));
    // Only the update check changed the state: release 2 waits as pending.
    const auto after = inst.state();
    EXPECT_EQ(after["active"], before["active"]);
    EXPECT_EQ(after["pending"]["id"]["version"], 2);
}

TEST_F(LauncherE2e, SmokeModeEndsWithFourAfterAFallback) {
    E2eInstallation inst;
    install_first(inst);
    // The same game behaviour as in the test above, where the run ended with 0. Under --smoke, a
    // game that ends without connecting is a failed start, and the fallback that follows is
    // reported as 4.
    inst.publish(inst.game_release(2, "ready=never\nexit_code=0\n"));
    const RunResult run = inst.run({"--smoke"});
    EXPECT_EQ(run.code, 4) << run.log;
    EXPECT_NE(run.log.find("Start von Version 2 fehlgeschlagen: Keine Startbestätigung (Code 3)."), std::string::npos);
    EXPECT_TRUE(fs::is_directory(inst.work() / "output"));
}

TEST_F(LauncherE2e, GameExitCodeIsPassedThrough) {
    E2eInstallation inst;
    // This game does report ready, so its code becomes the launcher's. Without readiness a
    // non-zero code would count as a failed start, as with the 9 that turned into 3.
    const ReleaseId r1 = inst.publish(inst.game_release(1, "exit_code=7\n"));
    inst.init(r1);
    // The second argument contains a space to show that it reaches the game as one argument and is
    // not split on the way.
    const RunResult run = inst.run({"--extra", "two words"});
    EXPECT_EQ(run.code, 7);
    EXPECT_NE(run.log.find("Spiel beendet (Code 7)."), std::string::npos);
    const auto runs = read_fake_game_runs(inst.records());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--extra", "two words"}));
    EXPECT_EQ(runs[0].cwd, inst.work().string());
}

TEST_F(LauncherE2e, InstallOnlyStartsNoGame) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);
    const RunResult run = inst.run({"--install-only"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.log, lines({"Version 1 geprüft und bereitgestellt."}));
    EXPECT_TRUE(read_fake_game_runs(inst.records()).empty());

    // With another argument it is no install-only run: the game starts and gets the switch.
    const RunResult with_more = inst.run({"--install-only", "x"});
    EXPECT_EQ(with_more.code, 0) << with_more.log;
    const auto runs = read_fake_game_runs(inst.records());
    // The records cover both runs, so a count of one also confirms that the first run started no
    // game.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--install-only", "x"}));
}

TEST_F(LauncherE2e, LockTakenEndsWithTwoAndLeavesTheLog) {
    E2eInstallation inst;
    install_first(inst);
    const std::string log_before = inst.log();
    // The test process holds the lock until the variable goes out of scope, so the launcher below
    // finds it taken.
    auto lock = acquire_instance_lock(inst.root() / "launch.lock");
    ASSERT_THAT(lock, IsOk());
    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 2);
    // The log belongs to whoever holds the lock. A launcher that is turned away must leave before
    // it resets or writes launcher.log.
    EXPECT_EQ(run.log, log_before);
}

// Whether launch.lock is there when the launchers start, or is created by their race.
enum class LockFile { Present, Absent };

// Joins the LauncherE2e fixture, for install_first, with a test parameter, so the same race runs
// once for each LockFile value.
class LaunchersStartedTogether : public LauncherE2e, public ::testing::WithParamInterface<LockFile> {};

TEST_P(LaunchersStartedTogether, RunOneAtATime) {
#ifdef _WIN32
    GTEST_SKIP() << "the launchers are started in POSIX process groups (e2e/process_group.h)";
#else
    E2eInstallation inst;
    // The game stays until the test lets it end, so the one launcher that runs holds
    // the lock while all the others try.
    const fs::path let_go = inst.work() / "let-the-game-end";
    // The file must exist during install_first, or the game of that first run would wait for it
    // and the run would not end. It is removed afterwards so that the next game does stay.
    write_file(let_go, "");
    install_first(inst, "stay_until=" + let_go.string() + "\n");
    fs::remove(let_go);
    if (GetParam() == LockFile::Absent) fs::remove(inst.root() / "launch.lock");
    // The first install has already recorded a game, so the check at the end counts from here.
    const size_t games_before = read_fake_game_runs(inst.records()).size();

    constexpr size_t k_launchers = 6;
    std::vector<GroupProcess> launchers;
    for (size_t i = 0; i < k_launchers; ++i) launchers.push_back(inst.start());
    // Five of the six must end by themselves. The sixth cannot, because its game waits for a file
    // that is not written until further down.
    ASSERT_EQ(wait_for_ends(launchers, k_launchers - 1, std::chrono::seconds(60)), k_launchers - 1);
    GroupProcess* running = nullptr;
    for (auto& launcher : launchers) {
        // An empty exit code marks the launcher that is still running. The pointer into the vector
        // stays valid because nothing is added to it after this loop.
        if (!launcher.exit_code()) {
            running = &launcher;
        } else {
            EXPECT_EQ(launcher.exit_code(), 2);
        }
    }
    ASSERT_NE(running, nullptr);

    write_file(let_go, "");
    EXPECT_EQ(running->wait_for(std::chrono::seconds(60)), 0);
    // The log shows a single run, so the five launchers that were turned away left no trace in it.
    EXPECT_EQ(inst.log(), lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v1 startet das Spiel.",
                                 "Version 1 nach Serververbindung bestätigt.", "Spiel beendet (Code 0)."}));
    EXPECT_EQ(read_fake_game_runs(inst.records()).size(), games_before + 1);
    for (auto& launcher : launchers) EXPECT_TRUE(launcher.reap_group());
#endif
}

INSTANTIATE_TEST_SUITE_P(LockFiles, LaunchersStartedTogether, ::testing::Values(LockFile::Present, LockFile::Absent),
                         [](const ::testing::TestParamInfo<LockFile>& info) {
                             return info.param == LockFile::Present ? "LockFilePresent" : "LockFileAbsent";
                         });

// Ended alone in the middle of an update check (as a task manager's "end process" does),
// the installed launcher takes its prepare run with it: the lock comes free only once no
// process of that run is left, and the next start resumes the download alone.
TEST_F(LauncherE2e, KilledInstalledLauncherLeavesNoCheckBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "the launcher is started in a POSIX process group (e2e/process_group.h)";
#else
    using namespace std::chrono_literals;
    become_subreaper();
    E2eInstallation inst(FeedKind::Served);
    install_first(inst);
    // Release 2 brings 2 MiB over a link of 512 KiB/s: about four seconds of download.
    const std::string large(2 * 1024 * 1024, 'L');
    ReleaseBuilder r2 = inst.game_release(2);
    r2.file("assets/maps/large.map", large);
    inst.publish(r2);
    const std::string served = inst.server().base_url();
    const auto port = static_cast<uint16_t>(std::stoi(served.substr(served.rfind(':') + 1)));
    LinkRelay link(port, {.one_way_delay = 5ms, .bytes_per_second = 512 * 1024});
    inst.use_feed_url(link.base_url());
    inst.server().reset();

    GroupProcess run = inst.start();
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (link.bytes_to_clients() < large.size() / 4 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(link.bytes_to_clients(), large.size() / 4) << "the download never got under way";
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait_for(10s), 128 + SIGKILL);

    // The lock is held until the prepare run has ended too, which it does at once.
    std::optional<InstanceLock> lock;
    while (!lock && std::chrono::steady_clock::now() < give_up) {
        auto taken = acquire_instance_lock(inst.root() / "launch.lock");
        if (taken.ok()) lock.emplace(std::move(taken).value());
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(lock) << "the lock never came free";
    // Waiting for every process of the group: a check that went on would be waited for
    // to its end, and would have carried the whole object by then.
    EXPECT_TRUE(run.reap_group()) << "a process of the killed run is left";
    EXPECT_LT(link.bytes_to_clients(), large.size()) << "the killed run's check went on";
    lock.reset();

    inst.server().reset();
    const RunResult next = inst.run();
    EXPECT_EQ(next.code, 0) << next.log;
    EXPECT_EQ(next.log, lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v2 startet das Spiel.",
                               "Version 2 nach Serververbindung bestätigt.", "Spiel beendet (Code 0)."}));
    // The object came once more, as the rest of what the killed run had fetched.
    const std::vector<std::string> paths = inst.server().request_paths();
    const std::vector<std::string> ranges = inst.server().request_ranges();
    const std::string object = "objects/" + sha256_hex(large);
    size_t fetched = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] != object) continue;
        ++fetched;
        EXPECT_EQ(ranges[i].rfind("bytes=", 0), 0u) << ranges[i];
        EXPECT_NE(ranges[i], "bytes=0-");
    }
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(inst.state()["active"]["id"]["version"], 2);
#endif
}

// Ended while its game is played, the installed launcher takes neither the game nor the
// lock with it: the play launcher keeps the installation locked until its game ends by
// itself, and then the next start runs as usual.
TEST_F(LauncherE2e, KilledInstalledLauncherLeavesTheGameRunningAndTheInstallationLocked) {
#ifdef _WIN32
    GTEST_SKIP() << "the launcher is started in a POSIX process group (e2e/process_group.h)";
#else
    using namespace std::chrono_literals;
    become_subreaper();
    E2eInstallation inst;
    const fs::path let_go = inst.work() / "let-the-game-end";
    write_file(let_go, "");
    install_first(inst, "stay_until=" + let_go.string() + "\n");
    fs::remove(let_go);
    const size_t games_before = read_fake_game_runs(inst.records()).size();

    GroupProcess run = inst.start();
    // This run's game has started (so the log is this run's) and its start is confirmed.
    const auto confirmed = [&] {
        return read_fake_game_runs(inst.records()).size() > games_before &&
               inst.log().find("Version 1 nach Serververbindung bestätigt.") != std::string::npos;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!confirmed() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(confirmed()) << inst.log();
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait_for(10s), 128 + SIGKILL);
    // Time enough for a game that was taken along to be gone, and its lock with it.
    std::this_thread::sleep_for(500ms);
    // A start that took the lock would run a game of its own, which waits as this one does.
    EXPECT_EQ(inst.run({}, {}, 20s).code, 2);

    write_file(let_go, "");
    EXPECT_TRUE(run.reap_group());
    const RunResult next = inst.run();
    EXPECT_EQ(next.code, 0) << next.log;
    EXPECT_EQ(read_fake_game_runs(inst.records()).size(), games_before + 2);
#endif
}

// Settings that others may rewrite (their key, their feed) are never used: the run ends
// with the file's name, and no game starts.
TEST_F(LauncherE2e, SettingsOthersCanWriteEndTheRunBeforeAnythingStarts) {
    E2eInstallation inst;
    install_first(inst);
    const auto state_before = inst.state();
    const size_t games_before = read_fake_game_runs(inst.records()).size();
    const fs::path settings = inst.root() / "install.json";
    let_everyone_write(settings);
    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, lines({"Start fehlgeschlagen. Unsichere Datei: " + settings.string()}));
    EXPECT_EQ(inst.state(), state_before);
    EXPECT_EQ(read_fake_game_runs(inst.records()).size(), games_before);
}

TEST_F(LauncherE2e, VersionLauncherStartedByHandForwards) {
    E2eInstallation inst;
    install_first(inst);
    // The path is read from the state because the folder name contains the nonce. Started without
    // --kbo-prepare, this launcher must behave like the installed one, with the same log and exit
    // codes.
    const fs::path version_launcher =
        inst.root() / "versions" / ("v1-" + nonce_of(inst.state()["active"])) / "KeltoBrimleOskavane.exe";
    const RunResult run = inst.run({}, version_launcher);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.log, lines({"Signierter Launcher v1 prüft auf Updates.", "Signierter Launcher v1 startet das Spiel.",
                              "Version 1 nach Serververbindung bestätigt.", "Spiel beendet (Code 0)."}));
    // It also returns the installed launcher's 2 when the lock is taken.
    auto lock = acquire_instance_lock(inst.root() / "launch.lock");
    ASSERT_THAT(lock, IsOk());
    EXPECT_EQ(inst.run({}, version_launcher).code, 2);
}

TEST_F(LauncherE2e, PrepareRunOfALauncherThatIsNoLongerActive) {
    E2eInstallation inst;
    install_first(inst);
    // Noted before release 2 is installed, since state["active"] names release 2's copy
    // afterwards.
    const std::string v1 = "v1-" + nonce_of(inst.state()["active"]);
    inst.publish(inst.game_release(2));
    ASSERT_EQ(inst.run().code, 0);  // release 2 is now active, release 1 previous
    // Imitates by hand what a prepare run is started with: a token and a start folder named after
    // it. The log is cut back to its header so that the comparison below sees this run's lines
    // alone.
    const std::string token(32, 'e');
    fs::create_directory(inst.root() / (".start-" + token));
    write_file(inst.root() / "launcher.log", std::string(k_header));
    const RunResult run = inst.run({"--kbo-prepare", token}, inst.root() / "versions" / v1 / "KeltoBrimleOskavane.exe");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, lines({"Start fehlgeschlagen. Veralteter Launcher."}));
}

TEST_F(LauncherE2e, HighestThatWentBackDuringThePrepareRunIsRefused) {
    E2eInstallation inst;
    const ReleaseId r1 = inst.publish(inst.game_release(1));
    inst.init(r1);
    // Release 2's signed launcher is the fake game, whose prepare run puts highest back
    // from release 3 (turned down earlier) to release 2.
    ReleaseBuilder r2 = inst.game_release(2, "ready=never\ncopy_from=" + fake_game_value((inst.root() / "state-back.json").string()) +
                                                 "\ncopy_to=" + fake_game_value((inst.root() / "state.json").string()));
    // Puts the fake game in the place of release 2's launcher, so that the step meant to prepare
    // the start runs it instead and copies state-back.json over state.json.
    r2.file("KeltoBrimleOskavane.exe", file_bytes(fake_game_path()));
    const auto [r2_id, nonce] = inst.install_copy(r2);
    // The starting state is written directly: release 2 is active while highest is 3, a release
    // marked as rejected.
    nlohmann::ordered_json state = {
        {"format", 1}, {"channel", "stable"}, {"highest", {{"version", 3}, {"sha256", std::string(64, 'c')}}},
        {"active", installed_json(r2_id, nonce)}, {"previous", nullptr}, {"pending", nullptr}, {"rejected", true}};
    write_file(inst.root() / "state.json", state.dump(2));
    // The same object is changed and saved again as state-back.json, so the two files differ in
    // highest and rejected alone. The second is a well-formed state, just an older one.
    state["highest"] = {{"version", 2}, {"sha256", r2_id.sha256}};
    state["rejected"] = false;
    write_file(inst.root() / "state-back.json", state.dump(2));

    const RunResult run = inst.run();
    EXPECT_EQ(run.code, 1);
    // The launcher compares the highest version from before the prepare run, 3, with the one it
    // reads afterwards, 2. It ends with 1, and the log has no line about starting the game.
    EXPECT_EQ(run.log, lines({"Start fehlgeschlagen. Ältere Version abgewiesen (2 < 3)."}));
}

}  // namespace
}  // namespace kbo::testing
