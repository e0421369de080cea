// The built launcher started the way shells and desktops start programs on POSIX: by a
// parent that ignores some signals, or with a standard error nobody reads any more.
#include <csignal>

#include <gtest/gtest.h>

#include "launcher/messages.h"
#include "testing/e2e_fixture.h"
#include "testing/fake_game.h"
#include "testing/process_group.h"

namespace kbo::testing {
namespace {

constexpr auto k_run_limit = std::chrono::seconds(120);

uint64_t bit_of(int signal) { return uint64_t{1} << (signal - 1); }

// Waits for a started launcher and for everything it started.
std::optional<int> finish(GroupProcess& launcher) {
    const auto code = launcher.wait_for(k_run_limit);
    EXPECT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_TRUE(launcher.reap_group());
    return code;
}

TEST(LauncherSignals, ClosedStandardErrorStillShowsTheBoxAndEndsWithOne) {
    become_subreaper();
    TempDir dir;
    // An installed launcher in a folder that is no installation: its error report writes
    // to standard error first, then shows the box.
    const fs::path base = dir / "game";
    fs::create_directories(base);
    fs::copy_file(built_launcher(), base / "KeltoBrimleOskavane.exe");
    fs::permissions(base / "KeltoBrimleOskavane.exe", fs::perms::owner_all, fs::perm_options::add);
    // The message box program of the desktop: a stand-in that records what it was asked.
    const fs::path bin = dir / "bin";
    write_file(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    fs::create_directories(dir / "appdata");

    GroupProcess launcher = GroupProcess::start(
        base / "KeltoBrimleOskavane.exe", {}, dir.path(),
        {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"DISPLAY", ":0"}, {"LC_ALL", "C"},
         {"LOCALAPPDATA", (dir / "appdata").string()}},
        StartOptions{.ignored_signals = {}, .stderr_unread = true});
    EXPECT_EQ(finish(launcher), 1);
    EXPECT_EQ(read_file(bin / "zenity.args"), "--error\n--no-markup\n--title=" + std::string(launcher::k_product_name) + "\n--text=" +
                                                  std::string(launcher::k_box_report_en) + "\n");
    EXPECT_NE(read_file(base / "launcher.log").find("Start fehlgeschlagen. "), std::string::npos);
}

TEST(LauncherSignals, GameGetsTheDispositionsTheLauncherWasStartedWith) {
    become_subreaper();
    struct Case {
        std::string name;
        std::vector<int> ignored_by_parent;
        uint64_t ignored_in_game;  // of the signals below
    };
    const uint64_t looked_at = bit_of(SIGHUP) | bit_of(SIGPIPE) | bit_of(SIGCHLD) | bit_of(SIGINT);
    const std::vector<Case> cases = {
        // nohup: the game must outlive the terminal like the launcher. An ignored SIGCHLD
        // would make every wait for a child fail; the launcher waits all the same.
        {"SIGHUP and SIGCHLD ignored", {SIGHUP, SIGCHLD}, bit_of(SIGHUP)},
        // The launcher ignores SIGPIPE itself; what its parent chose for it stays.
        {"SIGPIPE ignored", {SIGPIPE}, bit_of(SIGPIPE)},
        {"nothing ignored", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eInstallation inst;
        const ReleaseId r1 = inst.publish(inst.game_release(1, "exit_code=7\n"));
        inst.init(r1);
        GroupProcess launcher = GroupProcess::start(inst.root() / "KeltoBrimleOskavane.exe", {}, inst.work(),
                                                    {{"KBO_HEADLESS", "1"}}, StartOptions{.ignored_signals = c.ignored_by_parent, .stderr_unread = false});
        EXPECT_EQ(finish(launcher), 7) << inst.log();
        EXPECT_NE(inst.log().find("Spiel beendet (Code 7)."), std::string::npos) << inst.log();
        const auto runs = read_fake_game_runs(inst.records());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].ignored_signals & looked_at, c.ignored_in_game);
        EXPECT_EQ(runs[0].blocked_signals, 0u);
        EXPECT_EQ(runs[0].descriptors.size(), 3u);
    }
}

}  // namespace
}  // namespace kbo::testing
