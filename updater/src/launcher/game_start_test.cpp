/*
 * Runs start_game against a fake game client in a temporary installation and checks the exit code,
 * the launcher log and the environment the client received. A test writes the client's
 * configuration with configure, calls start, then reads back what the client recorded through
 * game_env or the log. The process's working folder and environment variables are shared state, so
 * the fixture saves them before changing them and restores them afterwards. A test that starts the
 * game twice must clear the readiness file in between, because start_game refuses one that already
 * exists.
 */
#include "launcher/game_start.h"

#include <cstdlib>

#include "platform/native.h"
#include "testing/fake_game.h"
#include "testing/testing.h"

namespace kbo::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An installation root with one version folder whose game client is the fake game,
// a start folder, and the working folder moved into the temporary folder.
class GameStartTest : public ::testing::Test {
protected:
    // The working folder moves because a smoke run creates "output" below the current folder. The
    // three variables are cleared so that values from the calling shell cannot change which ones
    // start_game adds.
    void SetUp() override {
        m_saved_cwd = fs::current_path();
        fs::current_path(m_dir.path());
        fs::create_directories(version_dir());
        fs::copy_file(testing::fake_game_path(), version_dir() / "kelto-brimle-oskavane.exe");
        fs::create_directory(start_dir());
        for (const char* name : {"KBO_DEV_DATA", "KBO_SERVER", "KBO_REMOTE_ONLY"}) unset(name);
    }
    // Leaves the temporary folder before m_dir is destroyed, then puts back each remembered
    // variable, unsetting those that did not exist.
    void TearDown() override {
        fs::current_path(m_saved_cwd);
        for (auto& [name, value] : m_saved_env) {
            if (value) testing::set_env(name.c_str(), *value); else testing::unset_env(name.c_str());
        }
    }

    fs::path root() const { return m_dir.path(); }
    fs::path version_dir() const { return m_dir / "versions" / ("v4-" + std::string(32, 'c')); }
    fs::path start_dir() const { return m_dir / (".start-" + std::string(32, 'd')); }
    fs::path records() const { return m_dir / "runs"; }

    // `lines` must be empty or end with a line break, since record_dir is appended directly behind
    // it.
    void configure(const std::string& lines) {
        testing::write_file(version_dir() / "fake-game.conf", lines + "record_dir=" + testing::fake_game_value(records().string()) + "\n");
    }
    void setenv_saved(const char* name, const char* value) {
        remember(name);
        testing::set_env(name, value);
    }
    void unset(const char* name) {
        remember(name);
        testing::unset_env(name);
    }

    // Rewrites the log with a single line before each start, so log() shows that line plus what
    // this one start added.
    Result<uint32_t> start(std::optional<std::string> feed_url, Args args = {}, std::chrono::milliseconds limit = 10s) {
        testing::write_file(root() / "launcher.log", "Kelto Brimle Oskavane\n");
        return start_game({root(), version_dir(), 4, std::move(feed_url)}, start_dir(), args, limit);
    }
    std::map<std::string, std::string> game_env() {
        const auto runs = testing::read_fake_game_runs(records());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // a result. More than one run also fails, so loops remove records() first.
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? std::map<std::string, std::string>{} : runs[0].env;
    }
    std::string log() { return testing::read_file(root() / "launcher.log"); }

private:
    // Only the first call for a name stores a value. SetUp unsets KBO_SERVER and a test may set it
    // later; the second call returns early, so TearDown still restores the value from before the
    // test.
    void remember(const char* name) {
        for (auto& s : m_saved_env) if (s.first == name) return;
        const char* v = std::getenv(name);
        m_saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    TempDir m_dir;
    fs::path m_saved_cwd;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_env;
};

TEST_F(GameStartTest, OutcomesAndTheirExitCodes) {
    // unconnected: the client's code in the "ended without connection" line, if one is due.
    struct Case { const char* name; std::string conf; Args args; uint32_t code; std::optional<int> unconnected; };
    // Without confirmation, a nonzero code becomes 3, so 5 gives 3. A 0 stays 0 only if no
    // readiness file is left and the run is not a smoke run, which is why READY in capitals and
    // --smoke both give 3.
    const Case cases[] = {
        {"connected, then 7", "ready=write\nexit_code=7\n", {}, 7, std::nullopt},
        {"quit before connecting", "ready=never\nexit_code=0\n", {}, 0, 0},
        {"failed before connecting", "ready=never\nexit_code=5\n", {}, 3, 5},
        {"READY in capitals, then 0", "ready_content=READY\nexit_code=0\n", {}, 3, 0},
        {"smoke, quit before connecting", "ready=never\nexit_code=0\n", {platform::utf8_to_native("--smoke")}, 3, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(records());
        fs::remove(start_dir() / "ready");
        configure(c.conf);
        auto code = start(std::nullopt, c.args);
        ASSERT_THAT(code, IsOk()) << c.name;
        EXPECT_EQ(*code, c.code) << c.name;
        std::string expected = "Kelto Brimle Oskavane\nSignierter Launcher v4 startet das Spiel.\n";
        if (c.unconnected) expected += "Spiel ohne Verbindung beendet (Code " + std::to_string(*c.unconnected) + ").\n";
        EXPECT_EQ(log(), expected) << c.name;
    }
}

TEST_F(GameStartTest, UnconnectedClientIsEndedAtTheLimit) {
    // The doubled backslash puts a backslash and an n into the configured content; the line break
    // after it ends the setting. The client never exits by itself, so only the 300 ms limit can
    // end the wait.
    configure("ready_content=ready\\n\nstay_ms=forever\n");
    EXPECT_THAT(start(std::nullopt, {}, 300ms), FailsWith("Zeitlimit für die Serververbindung überschritten."));
}

TEST_F(GameStartTest, RefusesAnExistingReadyFileAndAMissingClient) {
    configure("");
    testing::write_file(start_dir() / "ready", "ready");
    EXPECT_THAT(start(std::nullopt), FailsWith("Ungültige Startbestätigung."));
    // The file has to go first, or the readiness check would fail again before the missing client
    // is noticed.
    fs::remove(start_dir() / "ready");
    fs::remove(version_dir() / "kelto-brimle-oskavane.exe");
    EXPECT_THAT(start(std::nullopt),
                FailsWith("Spiel konnte nicht gestartet werden.: " + testing::os_text(testing::OsFailure::NotFound)));
}

TEST_F(GameStartTest, HttpsFeedGivesTheSecureGameAddress) {
    configure("");
    // Set in the launcher's environment so that its absence in the client proves a removal, not
    // just that nobody had set it.
    setenv_saved("KBO_DEV_DATA", "/somewhere");
    ASSERT_THAT(start("https://Updates.Example:8443/kbo/feed"), IsOk());
    const auto env = game_env();
    EXPECT_EQ(env.at("KBO_READY"), (start_dir() / "ready").string());
    // The host is in lower case, port 8443 is kept, and /game replaces the whole feed path.
    EXPECT_EQ(env.at("KBO_SERVER"), "wss://updates.example:8443/game");
    EXPECT_EQ(env.at("KBO_REMOTE_ONLY"), "1");
    EXPECT_EQ(env.count("KBO_DEV_DATA"), 0u);
}

TEST_F(GameStartTest, LoopbackOrLocalFeedGivesOnlyTheReadyPath) {
    for (const std::optional<std::string>& feed : {std::optional<std::string>("http://localhost:8080/feed"), std::optional<std::string>()}) {
        fs::remove_all(records());
        fs::remove(start_dir() / "ready");
        configure("");
        ASSERT_THAT(start(feed), IsOk());
        const auto env = game_env();
        EXPECT_EQ(env.count("KBO_READY"), 1u);
        EXPECT_EQ(env.count("KBO_SERVER"), 0u);
        EXPECT_EQ(env.count("KBO_REMOTE_ONLY"), 0u);
    }
}

TEST_F(GameStartTest, SmokeModeProvidesOnlyWhatIsMissing) {
    configure("");
    // An https feed is passed on purpose: smoke mode skips the remote server, so the client gets a
    // loopback address and no KBO_REMOTE_ONLY.
    ASSERT_THAT(start("https://updates.example/feed/", {platform::utf8_to_native("--smoke")}), IsOk());
    auto env = game_env();
    EXPECT_TRUE(fs::is_directory(root() / "output"));
    const std::string data = env.at("KBO_DEV_DATA");
    // Joining an empty name adds the trailing separator, so the rest of the value is just the
    // random folder name.
    const std::string prefix = (root() / "smoke-data" / "").string();
    ASSERT_EQ(data.rfind(prefix, 0), 0u) << data;
    EXPECT_EQ(data.substr(prefix.size()).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(data.size(), prefix.size() + 32);
    // start_game creates only smoke-data itself and passes on the name of a folder below it that
    // does not exist yet.
    EXPECT_FALSE(fs::exists(data));
    // The port is probed at each start, so only the part before it can be compared.
    EXPECT_EQ(env.at("KBO_SERVER").rfind("ws://127.0.0.1:", 0), 0u);
    EXPECT_EQ(env.count("KBO_REMOTE_ONLY"), 0u);

    // Values of the launcher's own environment are inherited unchanged.
    fs::remove_all(records());
    fs::remove(start_dir() / "ready");
    setenv_saved("KBO_SERVER", "ws://127.0.0.1:9/game");
    setenv_saved("KBO_DEV_DATA", "/mine");
    ASSERT_THAT(start("https://updates.example/feed/", {platform::utf8_to_native("--smoke")}), IsOk());
    env = game_env();
    EXPECT_EQ(env.at("KBO_SERVER"), "ws://127.0.0.1:9/game");
    EXPECT_EQ(env.at("KBO_DEV_DATA"), "/mine");
}

}  // namespace
}  // namespace kbo::launcher
