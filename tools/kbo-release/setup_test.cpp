/*
 * Runs init_installation against real temporary folders and compares what is on disk with what it
 * returned. A fixture supplies a request that is valid as it stands, and each test changes only
 * what it is about. Success is judged by opening the folder again with open_installation and
 * load_state. Refusals are judged by a snapshot of the folder taken before the call, which must be
 * the same afterwards.
 */
#include "setup.h"

#include <sstream>

#include "feed.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One key for the whole run: the feed is signed with it and the requests name its public half, so
// the two must come from the same object for a feed to verify.
const SigningKey& publisher_key() {
    static const SigningKey key = std::move(SigningKey::generate()).value();
    return key;
}

// A digest in the accepted form, 64 lower-case hex digits. The refusal cases use the same length
// in capitals to show that case matters.
const std::string k_digest(64, 'c');

// The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

struct Fixture {
    TempDir t;
    // The root is not created here, so a plain request tests the path where init_installation
    // makes the folder itself.
    fs::path root = t / "game";
    fs::path launcher = t / "build/KeltoBrimleOskavane.exe";
    Fixture() { testing::write_file(launcher, "the launcher program"); }
    InitRequest request() const {
        InitRequest r;
        r.install = root;
        r.channel = "stable";
        r.public_key = publisher_key().public_hex();
        r.feed = FeedUrl{"https://updates.example.com/kbo/"};
        r.minimum = ReleaseId{4, k_digest};
        r.launcher = launcher;
        return r;
    }
    // Publishes a release into t/feed and returns its id.
    ReleaseId publish_feed(uint64_t version) const {
        test::write_release(t / "release", test::sample_release());
        std::ostringstream progress;
        auto published = publish_release(PublishRequest{t / "release", t / "feed", "stable", version, 1'700'000'000,
                                                        1'700'000'000 + 86'400, 1'700'000'000},
                                         publisher_key(), ProgressStyle::Silent, progress);
        EXPECT_THAT(published, IsOk());
        // A failed publish is already recorded by the expectation above; the empty id only lets
        // the caller go on to its own checks.
        return published.ok() ? published->id : ReleaseId{};
    }
};

// Maps each relative path to its content. Folders count as well, with "<dir>" for content, so that
// an empty scratch folder left behind would show. A missing folder and an empty one both give an
// empty map, so a test that must tell them apart also asks fs::exists.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? testing::read_file(e.path()) : "<dir>";
    return out;
}

// Loads the installation anew instead of relying on the result, which shows that the returned
// settings and state are the ones on disk.
void expect_opens_as(const fs::path& root, const InitResult& result) {
    auto installation = open_installation(root);
    ASSERT_THAT(installation, IsOk());
    EXPECT_EQ(installation->settings, result.settings);
    auto state = load_state(*installation);
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(*state, result.state);
}

TEST(Init, WritesAnInstallationTheLauncherOpens) {
    Fixture f;
    auto done = init_installation(f.request());
    ASSERT_THAT(done, IsOk());
    expect_opens_as(f.root, *done);

    EXPECT_EQ(done->settings.minimum, (ReleaseId{4, k_digest}));
    EXPECT_EQ(done->settings.feed, (Feed(FeedUrl{"https://updates.example.com/kbo/"})));
    // The first state names no copy and holds the minimum as its highest release.
    EXPECT_EQ(done->state.highest, done->settings.minimum);
    EXPECT_FALSE(done->state.active || done->state.previous || done->state.pending);
    EXPECT_FALSE(done->state.rejected);
    EXPECT_EQ(testing::read_file(f.root / "state.json"), state_json(done->state).value());
    // Compared as exact text, so that a change in member order, indentation or a final line feed
    // is noticed, not only a change of values.
    EXPECT_EQ(testing::read_file(f.root / "install.json"),
              "{\n  \"format\": 1,\n  \"channel\": \"stable\",\n  \"public_key\": \"" + publisher_key().public_hex() +
                  "\",\n  \"minimum\": {\n    \"version\": 4,\n    \"sha256\": \"" + k_digest +
                  "\"\n  },\n  \"feed\": {\n    \"url\": \"https://updates.example.com/kbo/\"\n  }\n}");

    EXPECT_EQ(testing::read_file(f.root / "KeltoBrimleOskavane.exe"), "the launcher program");
#ifndef _WIN32  // Windows starts a program by its name: there is no run bit.
    EXPECT_NE(fs::status(f.root / "KeltoBrimleOskavane.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
    // Nothing else is left behind: no scratch folder, no temporary file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.root)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KeltoBrimleOskavane.exe", "install.json", "state.json", "versions"}));
}

TEST(Init, MinimumFromTheFeedIsItsVerifiedCurrentRelease) {
    Fixture f;
    const ReleaseId current = f.publish_feed(7);
    auto request = f.request();
    request.minimum.reset();
    request.minimum_from_feed = f.t / "feed";
    // The feed stored in the settings is independent of the one the minimum is read from: this one
    // is a relative path and must be stored as given.
    request.feed = FeedLocal{"feed"};
    auto done = init_installation(request);
    ASSERT_THAT(done, IsOk());
    expect_opens_as(f.root, *done);
    EXPECT_EQ(done->settings.minimum, current);
    EXPECT_EQ(done->state.highest, current);
    EXPECT_EQ(done->settings.feed, Feed(FeedLocal{"feed"}));

    // Another key or channel does not verify the feed, so it gives no minimum.
    request.channel = "beta";
    // The root is already set up and replacing is not allowed, yet the feed's error is the one
    // expected, because the minimum is settled before existing files are looked at.
    EXPECT_THAT(init_installation(request),
                FailsWith("the feed's current manifest.json cannot be verified: Falscher Updatekanal."));
}

TEST(Init, RefusesWithoutChangingAnything) {
    struct Case {
        const char* name;
        void (*change)(InitRequest&, const Fixture&);
        std::string error;
    };
    // The first six cases get as far as the rehearsal, so in a new folder they also cover removing
    // that folder again. The last two, the missing launcher and the empty feed, fail before the
    // root is looked at.
    const Case cases[] = {
        {"channel", [](InitRequest& r, const Fixture&) { r.channel = "Stable"; },
         "the launcher would refuse this installation: Ungültiger Kanalname."},
        {"upper-case key", [](InitRequest& r, const Fixture&) { r.public_key = upper(r.public_key); },
         "the launcher would refuse this installation: Unbekannte Installation."},
        {"small-order key", [](InitRequest& r, const Fixture&) { r.public_key = "01" + std::string(62, '0'); },
         "the launcher would refuse this installation: Ungültiger öffentlicher Schlüssel."},
        {"minimum version 0", [](InitRequest& r, const Fixture&) { r.minimum->version = 0; },
         "the launcher would refuse this installation: Ungültige Versionskennung."},
        {"minimum digest", [](InitRequest& r, const Fixture&) { r.minimum->sha256 = std::string(64, 'C'); },
         "the launcher would refuse this installation: Ungültige Versionskennung."},
        {"plain http", [](InitRequest& r, const Fixture&) { r.feed = FeedUrl{"http://updates.example.com/"}; },
         "the launcher would refuse this installation: Updates sind nur per HTTPS oder über die lokale "
         "Loopback-Adresse erlaubt."},
        {"no launcher", [](InitRequest& r, const Fixture& f) { r.launcher = f.t / "build/missing.exe"; },
         "cannot read the launcher to install: Datei fehlt: "},
        {"empty feed for the minimum",
         [](InitRequest& r, const Fixture& f) {
             fs::create_directories(f.t / "empty-feed");
             r.minimum.reset();
             r.minimum_from_feed = f.t / "empty-feed";
         },
         "the feed has no manifest.json to take the minimum from: "},
    };
    // Each case runs twice, because the cleanup differs: a folder made by the call must vanish,
    // while one that was there must keep its content.
    for (const bool root_existed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (root_existed ? " into an existing folder" : " into a new folder"));
            Fixture f;
            // A file unrelated to install.json and state.json, so the folder exists without being
            // refused for an existing installation.
            if (root_existed) testing::write_file(f.root / "versions/v1-x/file", "kept");
            const auto before = tree(f.root);
            auto request = f.request();
            // Applied to a request that would succeed, so the one change is the cause of the
            // refusal.
            c.change(request, f);
            const auto result = init_installation(request);
            // An expected text ending in a space is followed by a path that differs from run to
            // run, so only its beginning is compared.
            if (c.error.back() == ' ') {
                EXPECT_THAT(result, FailsStartingWith(c.error));
            } else {
                EXPECT_THAT(result, FailsWith(c.error));
            }
            EXPECT_EQ(tree(f.root), before);
            // Needed beside the snapshot, which cannot tell an empty root from a missing one.
            EXPECT_EQ(fs::exists(f.root), root_existed);
        }
    }
}

// The launcher refuses an installation folder others can change: an existing one is
// refused before anything is written into it, and one that init makes passes even where
// everyone may add to its parent (as in C:\ or /tmp).
TEST(Init, MakesItsFolderForTheUserAloneAndRefusesOneOthersCanChange) {
    if (!testing::running_under_wine()) {
        Fixture f;
        // Opens the parent before the root exists, so any access passed down to a new folder would
        // show in the check below.
        testing::let_everyone_add(f.t.path());
        ASSERT_THAT(init_installation(f.request()), IsOk());
        const auto others = platform::others_can_change(f.root);
        ASSERT_THAT(others, IsOk());
        EXPECT_FALSE(*others);
    }

    Fixture open;
    testing::write_file(open.root / "versions/v1-x/file", "kept");
    testing::let_everyone_write(open.root);
    const auto before = tree(open.root);
    EXPECT_THAT(init_installation(open.request()),
                FailsWith("the launcher would refuse this installation: Unsicherer Ordner: " + open.root.string()));
    // The same snapshot also shows that no scratch folder was made before the refusal.
    EXPECT_EQ(tree(open.root), before);
    // Skipped only here at the end, so under Wine the second half has still run and been checked.
    if (testing::running_under_wine()) GTEST_SKIP() << "a folder made below one others may add to: " << testing::k_no_add_only_folders;
}

TEST(Init, ReplacesSettingsAndStateOnlyWhenForced) {
    // Either file alone must be enough for a refusal, so each round creates just one of them.
    for (const char* existing : {"install.json", "state.json"}) {
        SCOPED_TRACE(existing);
        Fixture f;
        testing::write_file(f.root / existing, "old");
        EXPECT_THAT(init_installation(f.request()),
                    FailsWith((f.root / existing).string() + " already exists; pass --force to replace install.json and state.json"));
        EXPECT_EQ(testing::read_file(f.root / existing), "old");
        // The refusal comes before the launcher is copied, so none may have appeared.
        EXPECT_FALSE(fs::exists(f.root / "KeltoBrimleOskavane.exe"));

        // Uses the same folder with the old file still in it. Its content "old" is no valid
        // record, which shows that a forced setup does not depend on what it replaces.
        auto forced = f.request();
        forced.replace = Replace::Force;
        auto done = init_installation(forced);
        ASSERT_THAT(done, IsOk());
        expect_opens_as(f.root, *done);
    }
}

}  // namespace
}  // namespace kbo::release_tool
