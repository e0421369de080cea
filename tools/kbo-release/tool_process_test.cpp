// Runs the built kbo-release as a studio would, from a shell (cmd on Windows).
#ifndef _WIN32
#include <sys/wait.h>  // WEXITSTATUS of std::system
#endif

#include <cstdlib>

#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "manifest/release.h"
#include "platform/process.h"
#include "test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

#ifdef _WIN32
// The C runtime of Windows writes text streams with CR LF line ends.
std::string lines_of(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
}
// A path as one word for cmd (a Windows file name holds no quote).
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }
const fs::path k_tool_program = testing::binary_dir() / "kbo-release.exe";
constexpr const char* k_no_input = "NUL";
int exit_code(int status) { return status; }
// cmd /c drops the first and the last quote of a line that begins with one.
std::string shell_line(const std::string& command) { return "\"" + command + "\""; }
#else
std::string lines_of(std::string text) { return text; }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
const fs::path k_tool_program = testing::binary_dir() / "kbo-release";
constexpr const char* k_no_input = "/dev/null";
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
std::string shell_line(const std::string& command) { return command; }
#endif

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `args` (already quoted as needed), capturing both streams.
ToolRun tool(const TempDir& t, const std::string& args) {
    const std::string command = q(k_tool_program) + " " + args + " >" + q(t / "out.txt") + " 2>" + q(t / "err.txt") +
                                " <" + k_no_input;
    const int status = std::system(shell_line(command).c_str());
    ToolRun r;
    r.code = exit_code(status);
    r.out = lines_of(testing::read_file(t / "out.txt"));
    r.err = lines_of(testing::read_file(t / "err.txt"));
    return r;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST(ToolProcess, KeygenPrintsThePublicKeyAndNeverOverwrites) {
    TempDir t;
    const ToolRun made = tool(t, "keygen --secret " + q(t / "dev.key"));
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(made.out.size(), 65u);
    EXPECT_TRUE(is_lower_hex(trimmed(made.out), 64));
    EXPECT_EQ(made.err, "");
    const std::string secret = testing::read_file(t / "dev.key");
    EXPECT_EQ(made.out.find(secret.substr(0, 64)), std::string::npos);
    const std::optional<bool> owner_only = testing::only_owner_can_access(t / "dev.key");
    if (owner_only) {
        EXPECT_TRUE(*owner_only);
    }

    const ToolRun again = tool(t, "keygen --secret " + q(t / "dev.key"));
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "kbo-release keygen: error: secret key file already exists, refusing to overwrite it: " +
                             (t / "dev.key").string() + "\n");
    EXPECT_EQ(testing::read_file(t / "dev.key"), secret);

    const ToolRun pub = tool(t, "pubkey --secret " + q(t / "dev.key"));
    EXPECT_EQ(pub.code, 0);
    EXPECT_EQ(pub.out, made.out);
    if (!owner_only) GTEST_SKIP() << "who may open the file: " << testing::k_no_access_lists;
}

// Key, publish, verify with the printed key, then a tampered object.
TEST(ToolProcess, PublishedFeedVerifiesUntilAnObjectIsTampered) {
    TempDir t;
    const std::string key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    fs::create_directory(t / "feed");
    const std::string publish = "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                                " --channel stable --secret " + q(t / "dev.key") + " --valid-days 7 --version ";
    const ToolRun published = tool(t, publish + "1");
    ASSERT_EQ(published.code, 0) << published.err;
    EXPECT_EQ(published.err, "");  // a small release shows no progress outside a terminal
    EXPECT_EQ(published.out.rfind("Published release 1 of channel \"stable\" to " + (t / "feed").string() + "\n", 0), 0u);

    // The launcher's own check over what was written, with the key as printed.
    const std::string manifest = testing::read_file(t / "feed/manifest.json");
    const std::string signature = testing::read_file(t / "feed/signatures" / (sha256_hex(manifest) + ".sig"));
    auto verifying = VerifyingKey::from_hex(key);
    ASSERT_THAT(verifying, IsOk());
    auto verified = verify_manifest(manifest, signature, *verifying, "stable");
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->manifest.expires_at - verified->manifest.issued_at, 7u * 86'400);
    EXPECT_NE(published.out.find("manifest sha256: " + verified->id.sha256 + "\n"), std::string::npos);

    const std::string verify = "verify --feed " + q(t / "feed") + " --channel stable --public-key " + key;
    const ToolRun clean = tool(t, verify);
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_NE(clean.out.find("OK: an installation would update cleanly from this feed.\n"), std::string::npos);

    const ToolRun same = tool(t, publish + "1");
    EXPECT_EQ(same.code, 1);
    EXPECT_EQ(same.err, "kbo-release publish: error: nothing was published: version 1 is not above the feed's current version 1\n");

    const std::string object = sha256_hex("server build");
    testing::write_file(t / "feed/objects" / object, "server bui1d");
    const ToolRun tampered = tool(t, verify);
    EXPECT_EQ(tampered.code, 1);
    EXPECT_EQ(tampered.out.find("OK"), std::string::npos);
    EXPECT_EQ(tampered.err, "kbo-release verify: object objects/" + object +
                                " of brimle-server.exe: Prüfsumme oder Größe falsch: brimle-server.exe\n"
                                "kbo-release verify: error: the feed would not update cleanly\n");
    // Publishing on top of a damaged object refuses as well instead of trusting it.
    EXPECT_EQ(tool(t, publish + "2").code, 1);
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), manifest);
}

TEST(ToolProcess, InvalidReleaseFolderWritesNothing) {
    TempDir t;
    tool(t, "keygen --secret " + q(t / "dev.key"));
    auto files = test::sample_release();
    files["assets/save.db"] = "progress";
    test::write_release(t / "release", files);
    fs::create_directory(t / "feed");
    const ToolRun r = tool(t, "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                              " --channel stable --version 1 --secret " + q(t / "dev.key"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kbo-release publish: error: nothing was published: release folder refused: assets/save.db: "
                     "Datenbanken und Schlüssel gehören nicht ins Paket.\n");
    EXPECT_TRUE(fs::is_empty(t / "feed"));
}

// A studio's first installation: key, release 1, then init from the feed with the
// launcher beside the tool, and the launcher's own code opens the result.
TEST(ToolProcess, InitSetsUpAnInstallationOfTheFeedsRelease) {
    TempDir t;
    const std::string key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    ASSERT_EQ(tool(t, "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                          " --channel stable --version 1 --secret " + q(t / "dev.key"))
                  .code,
              0);
    const std::string init = "init --install " + q(t / "dist") + " --channel stable --public-key " + key +
                             " --feed-local feed --minimum-from-feed " + q(t / "feed");
    const ToolRun made = tool(t, init);
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.out.find("  feed:       local folder feed (" + (t / "feed").string() + ")\n"), std::string::npos);

    auto installation = open_installation(t / "dist");
    ASSERT_THAT(installation, IsOk());
    EXPECT_EQ(installation->settings.public_key, key);
    EXPECT_EQ(installation->settings.feed, Feed(FeedLocal{"feed"}));
    const std::string manifest = testing::read_file(t / "feed/manifest.json");
    EXPECT_EQ(installation->settings.minimum, (ReleaseId{1, sha256_hex(manifest)}));
    auto state = load_state(*installation);
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(state->highest, installation->settings.minimum);
    EXPECT_EQ(testing::read_file(t / "dist/KeltoBrimleOskavane.exe"),
              testing::read_file(testing::binary_dir() / "KeltoBrimleOskavane.exe"));

    const std::string settings = testing::read_file(t / "dist/install.json");
    const ToolRun again = tool(t, init);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "kbo-release init: error: " + (t / "dist" / "install.json").string() +
                             " already exists; pass --force to replace install.json and state.json\n");
    EXPECT_EQ(tool(t, init + " --force").code, 0);
    EXPECT_EQ(testing::read_file(t / "dist/install.json"), settings);
}

// What the release scripts run on every build: the next version on the feed, then the
// installation set up the first time and only its launcher replaced afterwards.
TEST(ToolProcess, NextVersionAndLauncherRefreshKeepTheInstallation) {
    TempDir t;
    const std::string key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    const std::string publish = "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                                " --channel stable --next-version --secret " + q(t / "dev.key");
    testing::write_file(t / "launcher-1", "launcher one");
    testing::write_file(t / "launcher-2", "launcher two");
    const std::string init = "init --refresh-launcher --install " + q(t / "dist") + " --channel stable --public-key " +
                             key + " --feed-local feed --minimum-from-feed " + q(t / "feed") + " --launcher ";

    const ToolRun first = tool(t, publish);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out.rfind("Published release 1 of", 0), 0u) << first.out;
    const ToolRun made = tool(t, init + q(t / "launcher-1"));
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out.rfind("Set up installation", 0), 0u) << made.out;
    const std::string settings = testing::read_file(t / "dist/install.json");
    const std::string state = testing::read_file(t / "dist/state.json");

    test::write_release(t / "release", {{"assets/readme.txt", "new text"}});
    const ToolRun second = tool(t, publish);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out.rfind("Published release 2 of", 0), 0u) << second.out;
    const ToolRun refreshed = tool(t, init + q(t / "launcher-2"));
    ASSERT_EQ(refreshed.code, 0) << refreshed.err;
    EXPECT_EQ(refreshed.out, "Kept installation " + (t / "dist").string() + " (channel \"stable\"); replaced its launcher " +
                                 (t / "dist" / "KeltoBrimleOskavane.exe").string() + "\n");
    EXPECT_EQ(testing::read_file(t / "dist/KeltoBrimleOskavane.exe"), "launcher two");
    EXPECT_EQ(testing::read_file(t / "dist/install.json"), settings);
    EXPECT_EQ(testing::read_file(t / "dist/state.json"), state);

    // An installation of another channel is not silently left pointing at this feed.
    const ToolRun other = tool(t, "init --refresh-launcher --install " + q(t / "dist") + " --channel beta --public-key " +
                                      key + " --feed-local feed --minimum-from-feed " + q(t / "feed") + " --launcher " +
                                      q(t / "launcher-1"));
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err, "kbo-release init: error: the existing installation " + (t / "dist").string() +
                             " is set up for another channel or public key; pass --force to set it up again\n");
    EXPECT_EQ(testing::read_file(t / "dist/KeltoBrimleOskavane.exe"), "launcher two");
}

// The whole publisher's path into the launcher: the installed launcher serves the feed
// folder on loopback, fetches, verifies and stages the release the tool published.
TEST(ToolProcess, LauncherStagesTheReleaseFromAFeedTheToolWrote) {
    TempDir t;
    const std::string key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    ASSERT_EQ(tool(t, "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                          " --channel stable --version 3 --secret " + q(t / "dev.key"))
                  .code,
              0);
    ASSERT_EQ(tool(t, "init --install " + q(t / "dist") + " --channel stable --public-key " + key +
                          " --feed-local feed --minimum-from-feed " + q(t / "feed"))
                  .code,
              0);

    auto launcher = platform::Process::spawn(t / "dist" / "KeltoBrimleOskavane.exe", {platform::utf8_to_native("--install-only")},
                                             {platform::EnvChange::set("KBO_HEADLESS", platform::utf8_to_native("1"))});
    ASSERT_THAT(launcher, IsOk());
    const auto code = launcher->wait_exit();
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 0u) << testing::read_file(t / "dist/launcher.log");
    auto installation = open_installation(t / "dist");
    ASSERT_THAT(installation, IsOk());
    auto state = load_state(*installation);
    ASSERT_THAT(state, IsOk());
    ASSERT_TRUE(state->pending.has_value()) << testing::read_file(t / "dist/launcher.log");
    EXPECT_EQ(state->pending->id, (ReleaseId{3, sha256_hex(testing::read_file(t / "feed/manifest.json"))}));
    const fs::path staged = version_dir(*installation, *state->pending);
    for (const auto& [path, content] : test::sample_release()) EXPECT_EQ(testing::read_file(staged / path), content) << path;
}

TEST(ToolProcess, UsageErrorsExitWithTwoAndHelpWithZero) {
    struct Case {
        std::string args;
        int code;
        std::string err_start;  // empty: standard error must be empty
    };
    const Case cases[] = {
        {"", 2, "kbo-release: no command given\n"},
        {"sign --secret x", 2, "kbo-release: unknown command: sign\n"},
        {"keygen", 2, "kbo-release keygen: missing option: --secret\nRun \"kbo-release keygen --help\" for its usage.\n"},
        {"keygen --secret", 2, "kbo-release keygen: option needs a value: --secret\n"},
        {"publish --release r --feed f --channel c --secret s", 2,
         "kbo-release publish: give exactly one of --version and --next-version\n"},
        {"publish --release r --feed f --channel c --version 3 --next-version --secret s", 2,
         "kbo-release publish: give exactly one of --version and --next-version\n"},
        {"init --install d --channel c --public-key k --feed-url u --minimum-from-feed f --force --refresh-launcher", 2,
         "kbo-release init: options --force and --refresh-launcher exclude each other\n"},
        {"publish --release r --feed f --channel c --version 0 --secret s", 2,
         "kbo-release publish: --version must be at least 1\n"},
        {"publish --release r --feed f --channel c --version 1 --secret s --valid-days 366", 2,
         "kbo-release publish: --valid-days takes 1 to 365 days, not 366\n"},
        {"publish --release r --feed f --channel c --version 1 --secret s --valid-days 3 --expires-at 9", 2,
         "kbo-release publish: options --valid-days and --expires-at exclude each other\n"},
        {"verify --feed f --channel stable --public-key " + std::string(64, 'A'), 2,
         "kbo-release verify: public key is not 64 lower-case hex digits\n"},
        {"init --install d --channel c --public-key k --minimum-from-feed f", 2,
         "kbo-release init: give exactly one of --feed-url and --feed-local\n"},
        {"init --install d --channel c --public-key k --feed-url u --minimum-version 3", 2,
         "kbo-release init: give the minimum either with --minimum-from-feed or with both --minimum-version and "
         "--minimum-sha256\n"},
        {"init --install d --channel c --public-key k --feed-url u --minimum-from-feed f --minimum-version 3", 2,
         "kbo-release init: give the minimum either with --minimum-from-feed or with both --minimum-version and "
         "--minimum-sha256\n"},
        {"pubkey --secret missing.key", 1, "kbo-release pubkey: error: cannot read the secret key file: missing.key: Datei fehlt: missing.key"},
        {"--help", 0, ""},
        {"keygen --help", 0, ""},
        {"pubkey --help", 0, ""},
        {"publish --help", 0, ""},
        {"verify --help", 0, ""},
        {"init --help", 0, ""},
    };
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = tool(t, c.args);
        EXPECT_EQ(r.code, c.code);
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
            const std::string command = c.args.substr(0, c.args.find(' '));
            EXPECT_EQ(r.out.find(command == "--help" ? "Usage: kbo-release <command>" : "Usage: kbo-release " + command), 0u)
                << r.out;
        } else {
            EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
}  // namespace kbo::release_tool
