// Runs the built launcher as a process the way a player or another launcher would.
#include <sys/wait.h>  // WEXITSTATUS of std::system

#include <cstdlib>

#include "testing/fake_game.h"
#include "testing/testing.h"

namespace kbo::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path built_launcher() { return testing::binary_dir() / "KeltoBrimleOskavane.exe"; }

int run(const std::string& command) {
    const int status = std::system(("KBO_HEADLESS=1 " + command + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(LauncherProcess, VersionLauncherWithoutTokenReportsToTheRootLog) {
    TempDir t;
    const fs::path exe_dir = t / "versions" / ("v1-" + std::string(32, 'a'));
    fs::create_directories(exe_dir);
    fs::copy_file(built_launcher(), exe_dir / "KeltoBrimleOskavane.exe");
    testing::write_file(t / "install.json", "{}");
    testing::write_file(t / "launcher.log", "Kelto Brimle Oskavane\n");
    EXPECT_EQ(run(q(exe_dir / "KeltoBrimleOskavane.exe") + " --kbo-play"), 1);
    EXPECT_EQ(testing::read_file(t / "launcher.log"), "Kelto Brimle Oskavane\nStart fehlgeschlagen. Startkennung fehlt.\n");
}

TEST(LauncherProcess, InstalledLauncherResetsTheLogUnderItsLock) {
    TempDir t;
    fs::copy_file(built_launcher(), t / "KeltoBrimleOskavane.exe");
    testing::write_file(t / "launcher.log", "previous run\n");
    const std::string exe = q(t / "KeltoBrimleOskavane.exe");
    // Another holder of launch.lock: exit code 2 and the log stays untouched.
    EXPECT_EQ(run("flock " + q(t / "launch.lock") + " " + exe), 2);
    EXPECT_EQ(testing::read_file(t / "launcher.log"), "previous run\n");
    // Alone it takes the lock and starts a fresh log with the header line.
    EXPECT_NE(run(exe), 2);
    EXPECT_EQ(testing::read_file(t / "launcher.log").rfind("Kelto Brimle Oskavane\n", 0), 0u);
}

TEST(LauncherProcess, LockFileThatIsNoPlainFileIsAnErrorNotARunningLauncher) {
    TempDir t;
    fs::copy_file(built_launcher(), t / "KeltoBrimleOskavane.exe");
    testing::write_file(t / "launcher.log", "previous run\n");
    ASSERT_TRUE(testing::make_fifo(t / "launch.lock"));
    EXPECT_EQ(run(q(t / "KeltoBrimleOskavane.exe")), 1);
    EXPECT_EQ(testing::read_file(t / "launcher.log"),
              "previous run\nStart fehlgeschlagen. Unsichere Datei: " + (t / "launch.lock").string() + "\n");
}

TEST(LauncherProcess, ForwardingVersionLauncherReturnsTheInstalledLaunchersCode) {
    TempDir t;
    const fs::path exe_dir = t / "versions" / ("v1-" + std::string(32, 'a'));
    fs::create_directories(exe_dir);
    fs::copy_file(built_launcher(), exe_dir / "KeltoBrimleOskavane.exe");
    testing::write_file(t / "install.json", "{}");
    // The installed launcher here is the test game, which records its arguments and exits 37.
    fs::copy_file(testing::fake_game_path(), t / "KeltoBrimleOskavane.exe");
    testing::write_file(t / "fake-game.conf", "ready=never\nexit_code=37\nrecord_dir=" + (t / "runs").string() + "\n");
    EXPECT_EQ(run(q(exe_dir / "KeltoBrimleOskavane.exe") + " --smoke 'two words'"), 37);
    const auto runs = testing::read_fake_game_runs(t / "runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--smoke", "two words"}));
}

}  // namespace
}  // namespace kbo::launcher
