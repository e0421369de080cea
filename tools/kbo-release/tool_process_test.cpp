// Runs the built kbo-release as a studio would, from a shell (cmd on Windows).
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "manifest/release.h"
#include "platform/process.h"
#include "testing/test_release.h"
#include "testing/tool_run.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using test::q;
using test::tool;
using test::ToolRun;
using test::trimmed;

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

    // A retried run changes nothing; the same version with other files is refused.
    const auto feed_before = testing::read_file(t / "feed/manifest.json");
    const ToolRun same = tool(t, publish + "1");
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out.rfind("Unchanged: " + (t / "feed").string() + " already holds release 1 of channel \"stable\"", 0), 0u)
        << same.out;
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), feed_before);
    testing::write_file(t / "release/assets/readme.txt", "other text");
    const ToolRun other = tool(t, publish + "1");
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err, "kbo-release publish: error: nothing was published: version 1 is already on the feed with other "
                         "content; publish it as a new version\n");
    testing::write_file(t / "release/assets/readme.txt", "harbour");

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

// A feed published before chunk indexes were written gets them from "index"; verify
// tells a missing index (fine) from a wrong one (not clean).
TEST(ToolProcess, ChunkIndexesAreAddedCountedAndChecked) {
    TempDir t;
    auto files = test::sample_release();
    files["assets/pack.bin"] = std::string(2 * 1024 * 1024, 'p');
    const test::FirstRelease first = test::publish_first_release(t, files);
    ASSERT_EQ(first.published.code, 0) << first.published.err;
    const std::string& key = first.key;
    const fs::path index = t / "feed/chunks" / sha256_hex(files["assets/pack.bin"]);
    const std::string written = testing::read_file(index);
    const ToolRun shown = tool(t, "show --json --feed " + q(t / "feed"));
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out)["chunk_indexes"], 1);

    fs::remove_all(t / "feed/chunks");
    const std::string verify = "verify --feed " + q(t / "feed") + " --channel stable --public-key " + key;
    const ToolRun missing = tool(t, verify);
    EXPECT_EQ(missing.code, 0) << missing.err;
    EXPECT_NE(missing.out.find("  chunk indexes:   0 checked, 0 wrong, 1 missing (\"kbo-release index\" adds them)\n"),
              std::string::npos)
        << missing.out;

    const ToolRun added = tool(t, "index --json --feed " + q(t / "feed"));
    ASSERT_EQ(added.code, 0) << added.err;
    const auto report = nlohmann::json::parse(added.out);
    EXPECT_EQ(report["chunk_indexes_written"], 1);
    EXPECT_EQ(report["chunk_indexes_kept"], 0);
    EXPECT_EQ(testing::read_file(index), written);
    const ToolRun clean = tool(t, verify + " --json");
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(nlohmann::json::parse(clean.out)["chunk_indexes_checked"], 1);

    testing::write_file(index, written.substr(1));
    const ToolRun wrong = tool(t, verify);
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err, "kbo-release verify: chunk index chunks/" + sha256_hex(files["assets/pack.bin"]) +
                             " of assets/pack.bin does not match its object (remove it and run \"kbo-release index\")\n"
                             "kbo-release verify: error: the feed would not update cleanly\n");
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
                     "databases and keys (.db, .key, .pem, .pfx, .p12, .sqlite, .sqlite3) never ship in a release: "
                     "Datenbanken und Schlüssel gehören nicht ins Paket.\n");
    EXPECT_TRUE(fs::is_empty(t / "feed"));
}

// A studio's first installation: key, release 1, then init from the feed with the
// launcher beside the tool, and the launcher's own code opens the result.
TEST(ToolProcess, InitSetsUpAnInstallationOfTheFeedsRelease) {
    TempDir t;
    const test::FirstRelease first = test::publish_first_release(t, test::sample_release());
    ASSERT_EQ(first.published.code, 0) << first.published.err;
    const std::string& key = first.key;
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

// A feed in the making: a key, a release folder and the command lines over them.
struct Studio {
    TempDir t;
    std::string key;
    Studio() {
        key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
        test::write_release(t / "release", test::sample_release());
    }
    std::string publish(const std::string& version) const {
        return "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
               " --channel stable --secret " + q(t / "dev.key") + " --version " + version;
    }
    std::string feed_args() const { return " --feed " + q(t / "feed") + " --channel stable --public-key " + key; }
    ToolRun run(const std::string& args) const { return tool(t, args); }
    nlohmann::json json(const std::string& args, int expected_code = 0) const {
        const ToolRun r = run(args + " --json");
        EXPECT_EQ(r.code, expected_code) << args << "\n" << r.err;
        return nlohmann::json::parse(r.out);
    }
};

// Prepare on the build machine, sign with only the request and the key somewhere else,
// commit on the build machine.
TEST(ToolProcess, OfflineSigningRoundTrip) {
    Studio s;
    const fs::path& t = s.t.path();
    ASSERT_EQ(s.run(s.publish("1")).code, 0);
    const std::string live_before = testing::read_file(t / "feed/manifest.json");
    test::write_release(t / "release", {{"assets/readme.txt", "second text"}});
    const std::string prepare = "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                                " --channel stable --unsigned --public-key " + s.key + " --next-version";
    const ToolRun prepared = s.run(prepare);
    ASSERT_EQ(prepared.code, 0) << prepared.err;
    EXPECT_EQ(prepared.out.rfind("Prepared release 2 of channel \"stable\" for signing: " +
                                     (t / "feed" / "requests" / "2.json").string() + "\n", 0), 0u) << prepared.out;
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), live_before);
    EXPECT_TRUE(fs::exists(t / "feed/objects" / sha256_hex("second text")));

    // The signing machine holds the request and the key, nothing of the feed.
    fs::create_directory(t / "vault");
    fs::copy_file(t / "feed/requests/2.json", t / "vault/2.json");
    fs::copy_file(t / "dev.key", t / "vault/dev.key");
    const ToolRun signed_run = s.run("sign --request " + q(t / "vault/2.json") + " --secret " + q(t / "vault/dev.key"));
    ASSERT_EQ(signed_run.code, 0) << signed_run.err;
    const std::string request = testing::read_file(t / "vault/2.json");
    EXPECT_EQ(signed_run.out.rfind("Signed release 2 of channel \"stable\"\n  manifest sha256: " + sha256_hex(request) + "\n"
                                   "  files:           5 (",
                                   0),
              0u)
        << signed_run.out;
    EXPECT_NE(signed_run.out.find("  signature:       " + (t / "vault/2.json.sig").string() + "\n"), std::string::npos);
    EXPECT_EQ(signed_run.out.find(testing::read_file(t / "dev.key").substr(0, 64)), std::string::npos);

    // A signature by another key is refused and nothing goes live.
    tool(s.t, "keygen --secret " + q(t / "other.key"));
    ASSERT_EQ(s.run("sign --request " + q(t / "vault/2.json") + " --secret " + q(t / "other.key") + " --out " +
                    q(t / "other.sig"))
                  .code,
              0);
    const std::string commit = "commit" + s.feed_args() + " --request " + q(t / "feed/requests/2.json") + " --signature ";
    const ToolRun forged = s.run(commit + q(t / "other.sig"));
    EXPECT_EQ(forged.code, 1);
    EXPECT_EQ(forged.err.rfind("kbo-release commit: error: nothing was published: the signature does not fit the request, "
                               "key and channel: Ungültige Signatur des Updates.",
                               0),
              0u)
        << forged.err;
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), live_before);

    const ToolRun committed = s.run(commit + q(t / "vault/2.json.sig"));
    ASSERT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(committed.out.rfind("Published release 2 of channel \"stable\" to " + (t / "feed").string() + "\n", 0), 0u);
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), request);
    EXPECT_EQ(testing::read_file(t / "feed/releases/2.json"), request);
    EXPECT_FALSE(fs::exists(t / "feed/requests/2.json"));
    const ToolRun verified = s.run("verify" + s.feed_args());
    EXPECT_EQ(verified.code, 0) << verified.err;
    // Committing the live release again (a retried job) changes nothing.
    const ToolRun again = s.run("commit" + s.feed_args() + " --request " + q(t / "vault/2.json") + " --signature " +
                                q(t / "vault/2.json.sig"));
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.rfind("Unchanged: ", 0), 0u) << again.out;
}

// A request for a version that is live or below can never be committed: show names it
// stale and gc removes it, while a request above the live release stays.
TEST(ToolProcess, StaleRequestsAreShownAndRemoved) {
    Studio s;
    const fs::path& t = s.t.path();
    const std::string prepare = "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                                " --channel stable --unsigned --public-key " + s.key + " --version ";
    ASSERT_EQ(s.run(prepare + "2").code, 0);
    ASSERT_EQ(s.run(prepare + "4").code, 0);
    ASSERT_EQ(s.run(s.publish("3")).code, 0);
    const ToolRun shown = s.run("show --feed " + q(t / "feed"));
    EXPECT_NE(shown.out.find("  request:         release 2 is stale: release 3 is live, so it can never be committed "
                             "(\"kbo-release gc\" removes it)\n  request:         release 4 waits for its signature\n"),
              std::string::npos)
        << shown.out;
    const nlohmann::json gc = s.json("gc --feed " + q(t / "feed") + " --keep 1");
    EXPECT_EQ(gc["stale_requests_removed"], nlohmann::json::array({2}));
    EXPECT_FALSE(fs::exists(t / "feed/requests/2.json"));
    EXPECT_TRUE(fs::exists(t / "feed/requests/4.json"));
}

// With --json standard output holds one JSON object also when the command fails.
TEST(ToolProcess, JsonReportsFailuresToo) {
    Studio s;
    const fs::path& t = s.t.path();
    struct Case {
        std::string args;
        int code;
        std::string error;
    };
    const Case cases[] = {
        {"verify --url http://10.0.0.1/feed/ --channel stable --public-key " + s.key, 1,
         "cannot read the feed at http://10.0.0.1/feed/: Updates sind nur per HTTPS oder über die lokale "
         "Loopback-Adresse erlaubt."},
        {"show --feed " + q(t / "feed") + " --keep 2", 2, "unknown option: --keep"},
        {"push --feed " + q(t / "feed") + " --channel stable --public-key " + s.key, 2, "missing option: --to"},
    };
    for (const Case& c : cases) {
        const nlohmann::json j = s.json(c.args, c.code);
        EXPECT_EQ(j, (nlohmann::json{{"ok", false}, {"error", c.error}, {"exit_code", c.code}})) << c.args;
    }
}

// Releases 1 to 3 with one file changed each time, a leftover of an interrupted run,
// then gc keeping two: everything releases 2 and 3 and the live manifest need stays.
TEST(ToolProcess, GcKeepsWhatTheNewestReleasesNeed) {
    Studio s;
    const fs::path& t = s.t.path();
    for (int v = 1; v <= 3; ++v) {
        test::write_release(t / "release", {{"assets/readme.txt", "text " + std::to_string(v)}});
        ASSERT_EQ(s.run(s.publish(std::to_string(v))).code, 0);
    }
    testing::write_file(t / "feed/objects/.tmp-0123456789abcdef0123456789abcdef", "half an object");
    // A prepared release waiting for its signature keeps its objects too.
    test::write_release(t / "release", {{"assets/readme.txt", "text 4"}});
    ASSERT_EQ(s.run("publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                    " --channel stable --unsigned --public-key " + s.key + " --version 4")
                  .code,
              0);

    const nlohmann::json shown = s.json("show --feed " + q(t / "feed"));
    EXPECT_EQ(shown["live"]["version"], 3);
    EXPECT_EQ(shown["releases"].size(), 3u);
    EXPECT_EQ(shown["requests"][0]["version"], 4);
    EXPECT_EQ(shown["unused_objects"].size(), 0u);
    EXPECT_EQ(shown["temporary_files"], nlohmann::json::array({"objects/.tmp-0123456789abcdef0123456789abcdef"}));
    const ToolRun verified = s.run("verify" + s.feed_args());
    EXPECT_EQ(verified.code, 0);
    EXPECT_NE(verified.out.find("  temporary file:  objects/.tmp-0123456789abcdef0123456789abcdef (left by an interrupted run"),
              std::string::npos)
        << verified.out;

    const auto before = testing::read_file(t / "feed/manifest.json");
    const nlohmann::json dry = s.json("gc --feed " + q(t / "feed") + " --keep 2 --dry-run");
    EXPECT_EQ(dry["dropped"], nlohmann::json::array({1}));
    EXPECT_EQ(dry["objects_removed"], 1);
    EXPECT_TRUE(fs::exists(t / "feed/releases/1.json"));
    EXPECT_TRUE(fs::exists(t / "feed/objects" / sha256_hex("text 1")));

    const nlohmann::json done = s.json("gc --feed " + q(t / "feed") + " --keep 2");
    EXPECT_EQ(done["kept"].size(), 2u);
    EXPECT_EQ(done["dropped"], nlohmann::json::array({1}));
    EXPECT_EQ(done["objects_removed"], 1);
    EXPECT_EQ(done["signatures_removed"], 1);
    EXPECT_EQ(done["temporary_files_removed"].size(), 1u);
    EXPECT_FALSE(fs::exists(t / "feed/objects" / sha256_hex("text 1")));
    EXPECT_FALSE(fs::exists(t / "feed/releases/1.json"));
    EXPECT_FALSE(fs::exists(t / "feed/objects/.tmp-0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), before);
    // Every object of the kept releases and of the waiting request is still there.
    for (const std::string text : {"text 2", "text 3", "text 4", "launcher build", "client build", "server build", "harbour"})
        EXPECT_TRUE(fs::exists(t / "feed/objects" / sha256_hex(text))) << text;
    EXPECT_EQ(s.run("verify" + s.feed_args()).code, 0);
    const ToolRun kept_one = s.run("gc --feed " + q(t / "feed") + " --keep 1");
    EXPECT_EQ(kept_one.code, 0) << kept_one.err;
    EXPECT_EQ(s.run("verify" + s.feed_args()).code, 0);
    EXPECT_TRUE(fs::exists(t / "feed/objects" / sha256_hex("text 4")));
}

// renew republishes the live files as the next version; verify's expiry warning is the
// distinct exit code 3 for a scheduled job.
TEST(ToolProcess, RenewAndTheExpiryWarning) {
    Studio s;
    const fs::path& t = s.t.path();
    ASSERT_EQ(s.run(s.publish("4") + " --valid-days 5").code, 0);
    const nlohmann::json fine = s.json("verify" + s.feed_args() + " --warn-expiring 3");
    EXPECT_EQ(fine["clean"], true);
    EXPECT_EQ(fine["expiring"], false);
    const ToolRun soon = s.run("verify" + s.feed_args() + " --warn-expiring 6");
    EXPECT_EQ(soon.code, 3);
    EXPECT_NE(soon.out.find("OK: an installation would update cleanly from this feed.\n"), std::string::npos);
    EXPECT_NE(soon.err.find("kbo-release verify: warning: the live manifest expires at "), std::string::npos) << soon.err;

    const std::string files_before = nlohmann::json::parse(testing::read_file(t / "feed/manifest.json"))["files"].dump();
    const nlohmann::json renewed =
        s.json("renew --feed " + q(t / "feed") + " --channel stable --secret " + q(t / "dev.key") + " --valid-days 60");
    EXPECT_EQ(renewed["version"], 5);
    EXPECT_EQ(renewed["expires_at"].get<uint64_t>() - renewed["issued_at"].get<uint64_t>(), 60u * 86'400);
    const nlohmann::json live = nlohmann::json::parse(testing::read_file(t / "feed/manifest.json"));
    EXPECT_EQ(live["version"], 5);
    EXPECT_EQ(live["files"].dump(), files_before);
    EXPECT_EQ(s.run("verify" + s.feed_args() + " --warn-expiring 30").code, 0);
    EXPECT_TRUE(fs::exists(t / "feed/releases/4.json"));

    // A missing object is found before anything is signed.
    fs::remove(t / "feed/objects" / sha256_hex("harbour"));
    const ToolRun broken = s.run("renew --feed " + q(t / "feed") + " --channel stable --secret " + q(t / "dev.key"));
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err.rfind("kbo-release renew: error: nothing was published: object objects/" + sha256_hex("harbour") +
                               " of assets/maps/harbour.map: Datei fehlt: ",
                               0),
              0u)
        << broken.err;
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(t / "feed/manifest.json"))["version"], 5);
}

// A passphrase-protected key through the commands a pipeline runs: keygen, pubkey
// without the passphrase, publish with it from the environment, a descriptor or with
// the key itself on standard input, and the refusals.
TEST(ToolProcess, ProtectedKeyInAPipeline) {
    TempDir t;
    test::write_release(t / "release", test::sample_release());
    testing::set_env("KBO_TEST_PASSPHRASE", "open sesame");
    testing::set_env("KBO_TEST_WRONG_PASSPHRASE", "open sesamE");
    const ToolRun made = tool(t, "keygen --protect --passphrase-env KBO_TEST_PASSPHRASE --secret " + q(t / "ci.key"));
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string key = trimmed(made.out);
    const std::string file = testing::read_file(t / "ci.key");
    EXPECT_EQ(nlohmann::json::parse(file)["format"], "kbo-release protected secret key 1");
    EXPECT_EQ(file.find("open sesame"), std::string::npos);
    EXPECT_EQ(trimmed(tool(t, "pubkey --secret " + q(t / "ci.key")).out), key);

    const std::string publish = "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                                " --channel stable --next-version ";
    const ToolRun published = tool(t, publish + "--secret " + q(t / "ci.key") + " --passphrase-env KBO_TEST_PASSPHRASE");
    ASSERT_EQ(published.code, 0) << published.err;
    EXPECT_EQ(tool(t, "verify --feed " + q(t / "feed") + " --channel stable --public-key " + key).code, 0);
    // The key itself on standard input, as a CI secret is handed over without a file.
    test::write_release(t / "release", {{"assets/readme.txt", "second"}});
    const ToolRun piped = tool(t, publish + "--secret - --passphrase-env KBO_TEST_PASSPHRASE", t / "ci.key");
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("Published release 2 of", 0), 0u) << piped.out;
#ifndef _WIN32
    testing::write_file(t / "pass.txt", "open sesame\n");
    test::write_release(t / "release", {{"assets/readme.txt", "third"}});
    const ToolRun fd = tool(t, publish + "--secret " + q(t / "ci.key") + " --passphrase-fd 3 3<" + q(t / "pass.txt"));
    ASSERT_EQ(fd.code, 0) << fd.err;
    EXPECT_EQ(fd.out.rfind("Published release 3 of", 0), 0u) << fd.out;
#endif

    struct Case {
        std::string args;
        int code;
        std::string err;
    };
    const std::string secret = "--secret " + q(t / "ci.key");
    const Case cases[] = {
        {secret + " --passphrase-env KBO_TEST_WRONG_PASSPHRASE", 1,
         "kbo-release publish: error: wrong passphrase, or the key file " + (t / "ci.key").string() + " is damaged\n"},
        {secret + " --passphrase-env KBO_TEST_NO_SUCH_VARIABLE", 1,
         "kbo-release publish: error: the environment variable KBO_TEST_NO_SUCH_VARIABLE is not set\n"},
        {"--secret - --passphrase-fd 0", 2,
         "kbo-release publish: standard input cannot carry both the secret key (--secret -) and the passphrase\n"},
        {secret + " --passphrase-fd 3 --passphrase-env X", 2,
         "kbo-release publish: options --passphrase-fd and --passphrase-env exclude each other\n"},
    };
    test::write_release(t / "release", {{"assets/readme.txt", "fourth"}});
    const std::string live = testing::read_file(t / "feed/manifest.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = tool(t, publish + c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err.substr(0, r.err.find("Run \"")), c.err);
    }
    EXPECT_EQ(testing::read_file(t / "feed/manifest.json"), live);
    EXPECT_EQ(tool(t, "keygen --passphrase-env KBO_TEST_PASSPHRASE --secret " + q(t / "other.key")).code, 2);
    EXPECT_FALSE(fs::exists(t / "other.key"));
    testing::unset_env("KBO_TEST_PASSPHRASE");
    testing::unset_env("KBO_TEST_WRONG_PASSPHRASE");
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

    test::expect_launcher_stages(t / "dist", 3, testing::read_file(t / "feed/manifest.json"));
}

TEST(ToolProcess, UsageErrorsExitWithTwoAndHelpWithZero) {
    struct Case {
        std::string args;
        int code;
        std::string err_start;  // empty: standard error must be empty
    };
    const Case cases[] = {
        {"", 2, "kbo-release: no command given\n"},
        {"frobnicate --secret x", 2, "kbo-release: unknown command: frobnicate\n"},
        {"pubish --secret x", 2, "kbo-release: unknown command: pubish (did you mean publish?)\n"},
        {"verify --feed f --chanel stable", 2,
         "kbo-release verify: unknown option: --chanel (did you mean --channel?)\nRun \"kbo-release verify --help\""},
        {"verify --feed f --channel Stable --public-key " + std::string(64, 'a'), 2,
         "kbo-release verify: --channel takes 1 to 32 characters of a-z, 0-9, \"-\" and \"_\", not \"Stable\"\n"},
        {"init --install d --channel c --public-key abc --feed-url u --minimum-from-feed f", 2,
         "kbo-release init: public key is not 64 lower-case hex digits\n"},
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
        // The encoding of the neutral point: hex, but no key.
        {"verify --feed f --channel stable --public-key 01" + std::string(62, '0'), 2,
         "kbo-release verify: --public-key 01" + std::string(62, '0') +
             " is no usable Ed25519 public key (print the right one with \"kbo-release pubkey\"): Ungültiger "
             "öffentlicher Schlüssel.\n"},
        {"init --install d --channel c --public-key k --minimum-from-feed f", 2,
         "kbo-release init: give exactly one of --feed-url and --feed-local\n"},
        {"init --install d --channel c --public-key k --feed-url u --minimum-version 3", 2,
         "kbo-release init: give the minimum either with --minimum-from-feed or with both --minimum-version and "
         "--minimum-sha256\n"},
        {"init --install d --channel c --public-key k --feed-url u --minimum-from-feed f --minimum-version 3", 2,
         "kbo-release init: give the minimum either with --minimum-from-feed or with both --minimum-version and "
         "--minimum-sha256\n"},
        {"show --feed missing-feed", 1, "kbo-release show: error: cannot read the feed missing-feed: Ordner fehlt: missing-feed"},
        {"gc --feed missing-feed --keep 2", 1,
         "kbo-release gc: error: gc of the feed missing-feed stopped (what it removed is named in no kept release): Ordner "
         "fehlt: missing-feed"},
        {"gc --feed f --keep 0", 2, "kbo-release gc: --keep must be at least 1: the live release is always kept\n"},
        {"pubkey --secret missing.key", 1, "kbo-release pubkey: error: cannot read the secret key file: missing.key: Datei fehlt: missing.key"},
        {"--help", 0, ""},
        {"-h", 0, ""},
        {"keygen --help", 0, ""},
        {"pubkey -h", 0, ""},
        {"publish --help", 0, ""},
        {"verify -h", 0, ""},
        {"init --help", 0, ""},
        {"index --help", 0, ""},
        {"help publish", 0, ""},
        {"index --json", 2, "kbo-release index: missing option: --feed\n"},
        {"index --feed missing-feed", 1,
         "kbo-release index: error: indexing the feed missing-feed stopped (the indexes written so far are complete): "
         "Ordner fehlt: missing-feed"},
    };
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = tool(t, c.args);
        EXPECT_EQ(r.code, c.code);
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
            std::string command = c.args.substr(0, c.args.find(' '));
            if (command == "help") command = c.args.substr(command.size() + 1);
            EXPECT_EQ(r.out.find(command[0] == '-' ? "Usage: kbo-release <command>" : "Usage: kbo-release " + command), 0u)
                << r.out;
        } else {
            EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
            // With --json the failure is reported on standard output as well.
            if (c.args.find("--json") == std::string::npos) {
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(nlohmann::json::parse(r.out)["exit_code"], c.code) << r.out;
            }
        }
    }
}

// --version prints the project's version wherever the command does not take a release
// version of its own (publish --version N).
TEST(ToolProcess, VersionIsTheProjectsVersion) {
    TempDir t;
    for (const std::string args : {"--version", "keygen --version", "pubkey --version", "init --version", "verify --version"}) {
        SCOPED_TRACE(args);
        const ToolRun r = tool(t, args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, std::string("kbo-release ") + KBO_PROJECT_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(tool(t, "publish --version").code, 2);
}

}  // namespace
}  // namespace kbo::release_tool
