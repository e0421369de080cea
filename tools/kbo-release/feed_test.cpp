#include "feed.h"

#include <sstream>

#include "common/text.h"
#include "files/safe_files.h"
#include "testing/publish_fixture.h"
#include "testing/release_fixture.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using test::k_now;
using test::publisher_key;
using test::publisher_verifying;
using Fixture = test::PublishFixture;

// Every file below `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testing::read_file(e.path());
    return out;
}

// What the launcher's fetch side checks: the manifest within its limit, the signature
// named after its digest, verify_manifest with the installation's key and channel.
TEST(Publish, WritesAFeedThatTheLaunchersChecksAccept) {
    Fixture f;
    auto published = f.publish(3);
    ASSERT_THAT(published, IsOk());

    auto manifest = read_limited(open_checked(f.feed / "manifest.json").value(), k_max_manifest_bytes);
    ASSERT_THAT(manifest, IsOk());
    const std::string id = sha256_hex(*manifest);
    auto signature = read_limited(open_checked(f.feed / "signatures" / (id + ".sig")).value(), k_max_signature_bytes);
    ASSERT_THAT(signature, IsOk());
    EXPECT_EQ(signature->size(), 64u);
    auto key = VerifyingKey::from_hex(publisher_key().public_hex());
    ASSERT_THAT(key, IsOk());
    auto verified = verify_manifest(*manifest, *signature, *key, "stable");
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->id, published->id);
    EXPECT_THAT(check_time_window(verified->manifest, k_now), IsOk());
    EXPECT_EQ(verified->manifest.version, 3u);
    EXPECT_EQ(verified->manifest.expires_at - verified->manifest.issued_at, 30u * 86'400);
    // The manifest is the indented JSON layout of the system's records.
    EXPECT_EQ(manifest->rfind("{\n  \"format\": 1,\n  \"channel\": \"stable\",\n  \"version\": 3,\n", 0), 0u);

    // Every file of the release is listed with its content's digest, and every object
    // holds exactly the content its name states.
    const auto release = test::sample_release();
    ASSERT_EQ(verified->manifest.files.size(), release.size());
    for (const Entry& e : verified->manifest.files) {
        const std::string path(e.path);
        SCOPED_TRACE(path);
        ASSERT_EQ(release.count(path), 1u);
        EXPECT_EQ(e.sha256, sha256_hex(release.at(path)));
        EXPECT_EQ(e.size, release.at(path).size());
    }
    const auto objects = tree(f.feed / "objects");
    EXPECT_EQ(objects.size(), 4u);  // two files share one object
    for (const auto& [name, content] : objects) EXPECT_EQ(sha256_hex(content), name);
    EXPECT_EQ(published->objects_written, 4u);
    EXPECT_EQ(published->objects_kept, 0u);
    // No temporary file is left anywhere in the feed.
    for (const auto& [name, content] : tree(f.feed)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

    auto report = f.check();
    ASSERT_THAT(report, IsOk());
    EXPECT_TRUE(report->clean());
    EXPECT_EQ(report->objects, 4u);
}

TEST(Publish, NextReleaseKeepsUnchangedObjectsAndOldSignatures) {
    Fixture f;
    auto first = f.publish(1);
    ASSERT_THAT(first, IsOk());
    testing::write_file(f.release / "assets/maps/harbour.map", "harbour at night");
    auto second = f.publish(2);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->objects_written, 1u);
    EXPECT_EQ(second->objects_kept, 4u);
    EXPECT_NE(first->id.sha256, second->id.sha256);
    EXPECT_TRUE(fs::exists(f.feed / "signatures" / (first->id.sha256 + ".sig")));
    EXPECT_TRUE(fs::exists(f.feed / "signatures" / (second->id.sha256 + ".sig")));
    EXPECT_EQ(sha256_hex(testing::read_file(f.feed / "manifest.json")), second->id.sha256);
    EXPECT_TRUE(f.check()->clean());
}

TEST(Publish, RefusalsLeaveTheFeedAsItWas) {
    struct Case {
        const char* name;
        std::function<PublishRequest(Fixture&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {"same version with other files",
         [](Fixture& f) {
             testing::write_file(f.release / "assets/readme.txt", "changed");
             return f.request(5);
         },
         "nothing was published: version 5 is already on the feed with other content; publish it as a new version"},
        {"lower version", [](Fixture& f) { return f.request(4); },
         "nothing was published: version 4 is not above the feed's current version 5"},
        {"stray file",
         [](Fixture& f) {
             testing::write_file(f.release / "Thumbs.db", "");
             return f.request(6);
         },
         "nothing was published: release folder refused: Thumbs.db does not belong in a release folder (only "
         "KeltoBrimleOskavane.exe, kelto-brimle-oskavane.exe, brimle-server.exe and assets/)"},
        {"key file in assets",
         [](Fixture& f) {
             testing::write_file(f.release / "assets/id.pem", "");
             return f.request(6);
         },
         "nothing was published: release folder refused: assets/id.pem: databases and keys (.db, .key, .pem, .pfx, "
         ".p12, .sqlite, .sqlite3) never ship in a release: Datenbanken und Schlüssel gehören nicht ins Paket."},
        {"empty server",
         [](Fixture& f) {
             testing::write_file(f.release / "brimle-server.exe", "");
             return f.request(6);
         },
         "nothing was published: the launcher would refuse this release: a file holds at most 2 GiB (2147483648 "
         "bytes), and each of the three executables at least 1 byte: Ungültige Dateigröße für brimle-server.exe."},
        {"no game data",
         [](Fixture& f) {
             fs::remove_all(f.release / "assets");
             fs::create_directory(f.release / "assets");
             return f.request(6);
         },
         "nothing was published: the launcher would refuse this release: Launcher, Spiel, Server oder Spieldaten "
         "fehlen."},
        {"bad channel",
         [](Fixture& f) {
             auto r = f.request(6);
             r.channel = "Stable";
             return r;
         },
         "nothing was published: the launcher would refuse this release: Ungültiger Kanalname."},
        {"other channel than the feed's",
         [](Fixture& f) {
             auto r = f.request(6);
             r.channel = "beta";
             return r;
         },
         "nothing was published: the feed's current manifest.json cannot be verified: Falscher Updatekanal."},
        {"over 365 days",
         [](Fixture& f) {
             auto r = f.request(6);
             r.expires_at = r.issued_at + 31'536'001;
             return r;
         },
         "nothing was published: the launcher would refuse this release: Ungültiger Gültigkeitszeitraum."},
        {"already expired",
         [](Fixture& f) {
             auto r = f.request(6);
             r.now = r.expires_at;
             return r;
         },
         "nothing was published: the launcher would refuse this release: Update abgelaufen."},
        {"issued in the future",
         [](Fixture& f) {
             auto r = f.request(6);
             r.now = r.issued_at - 301;
             return r;
         },
         "nothing was published: the launcher would refuse this release: Manifest stammt aus der Zukunft."},
        {"current manifest without its signature",
         [](Fixture& f) {
             for (const auto& e : fs::directory_iterator(f.feed / "signatures")) fs::remove(e.path());
             return f.request(6);
         },
         "nothing was published: the feed's current manifest.json cannot be verified: cannot read the signature "},
        {"current manifest by another key",
         [](Fixture& f) {
             const auto other = testing::sign_manifest(testing::ReleaseBuilder().version(1).manifest(), testing::other_key());
             testing::write_file(f.feed / "manifest.json", other.bytes);
             testing::write_file(f.feed / "signatures" / (sha256_hex(other.bytes) + ".sig"), other.signature);
             return f.request(6);
         },
         "nothing was published: the feed's current manifest.json cannot be verified: Ungültige Signatur des Updates.: "
         "signature does not match the message and public key"},
        {"existing object with other content",
         [](Fixture& f) {
             testing::write_file(f.release / "assets/new.txt", "new content");
             testing::write_file(f.feed / "objects" / sha256_hex("new content"), "old content");
             return f.request(6);
         },
         "nothing was published: the existing object objects/" + sha256_hex("new content") +
             " does not match its name (remove it and publish again): Prüfsumme oder Größe falsch: assets/new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_THAT(f.publish(5), IsOk());
        const PublishRequest request = c.setup(f);
        const auto before = tree(f.feed);
        const auto result = f.publish(request);
        if (c.error.back() == ' ') {
            EXPECT_THAT(result, FailsStartingWith(c.error));
        } else {
            EXPECT_THAT(result, FailsWith(c.error));
        }
        EXPECT_EQ(tree(f.feed), before);
    }
}

TEST(Publish, InvalidReleaseIntoAnEmptyFeedWritesNothing) {
    Fixture f;
    fs::remove(f.release / "KeltoBrimleOskavane.exe");
    EXPECT_THAT(f.publish(1), FailsWith("nothing was published: release folder refused: KeltoBrimleOskavane.exe is missing"));
    EXPECT_TRUE(fs::is_empty(f.feed));
    EXPECT_THAT(f.publish(PublishRequest{f.release, f.t / "new-feed", "stable", 1, k_now, k_now + 1, k_now}),
                FailsWith("nothing was published: release folder refused: KeltoBrimleOskavane.exe is missing"));
    EXPECT_FALSE(fs::exists(f.t / "new-feed"));
}

TEST(Publish, StartsANewFeedFolderButNeverFollowsALinkedOne) {
    Fixture f;
    auto request = f.request(1);
    request.feed = f.t / "new-feed";
    ASSERT_THAT(f.publish(request), IsOk());
    EXPECT_TRUE(fs::is_regular_file(f.t / "new-feed/manifest.json"));

    KBO_LINK_OR_SKIP(f.feed, f.t / "linked-feed", testing::LinkTo::Folder);
    request.feed = f.t / "linked-feed";
    EXPECT_THAT(f.publish(request),
                FailsWith("nothing was published: Unsicherer Ordner: " + (f.t / "linked-feed").string()));
    EXPECT_TRUE(fs::is_empty(f.feed));
}

TEST(CheckFeed, FindsEveryMissingOrWrongObject) {
    Fixture f;
    auto published = f.publish(1);
    ASSERT_THAT(published, IsOk());
    const std::string launcher = sha256_hex("launcher build");
    const std::string map = sha256_hex("harbour");
    const std::string client = sha256_hex("client build");
    testing::write_file(f.feed / "objects" / launcher, "launcher bui1d");  // same size, other content
    fs::remove(f.feed / "objects" / map);
    testing::write_file(f.feed / "objects" / client, "client build!");

    auto report = f.check();
    ASSERT_THAT(report, IsOk());
    EXPECT_FALSE(report->clean());
    EXPECT_THAT(report->time_window, IsOk());
    ASSERT_EQ(report->bad_objects.size(), 3u);
    EXPECT_EQ(report->bad_objects[0].render(),
              "object objects/" + launcher + " of KeltoBrimleOskavane.exe: Prüfsumme oder Größe falsch: KeltoBrimleOskavane.exe");
    EXPECT_EQ(report->bad_objects[1].render(), "object objects/" + client +
                                                   " of kelto-brimle-oskavane.exe: Dateigröße falsch: kelto-brimle-oskavane.exe");
    EXPECT_EQ(report->bad_objects[2].render().rfind("object objects/" + map + " of assets/maps/harbour.map: Datei fehlt: ", 0), 0u);
}

TEST(CheckFeed, ManifestProblemsEndTheCheck) {
    Fixture f;
    ASSERT_THAT(f.publish(1), IsOk());
    // Outside the time window the objects are still checked, but the feed is not clean.
    auto expired = f.check(k_now + 30 * 86'400);
    ASSERT_THAT(expired, IsOk());
    EXPECT_THAT(expired->time_window, FailsWith("Update abgelaufen."));
    EXPECT_TRUE(expired->bad_objects.empty());
    EXPECT_FALSE(expired->clean());

    std::ostringstream progress;
    EXPECT_THAT(check_feed(f.feed, publisher_verifying(), "beta", k_now, ProgressStyle::Silent, progress),
                FailsWith("the feed's current manifest.json cannot be verified: Falscher Updatekanal."));
    std::string manifest = testing::read_file(f.feed / "manifest.json");
    const std::string signature = testing::read_file(f.feed / "signatures" / (sha256_hex(manifest) + ".sig"));
    manifest += "\n";
    testing::write_file(f.feed / "manifest.json", manifest);
    testing::write_file(f.feed / "signatures" / (sha256_hex(manifest) + ".sig"), signature);
    EXPECT_THAT(f.check(), FailsWith("the feed's current manifest.json cannot be verified: Ungültige Signatur des Updates.: "
                                     "signature does not match the message and public key"));
    fs::remove(f.feed / "manifest.json");
    EXPECT_THAT(f.check(), FailsWith("the feed's current manifest.json cannot be verified: Datei fehlt: " +
                                     (f.feed / "manifest.json").string()));
}

}  // namespace
}  // namespace kbo::release_tool

namespace kbo::release_tool {
namespace {

// A retried publish of the live release is "unchanged" only while players take it.
TEST(Publish, RetriedRunOfADyingReleaseFailsOrRenews) {
    struct Case {
        const char* name;
        uint64_t days_later;  // when the retry runs; the release is valid for 30 days
        std::optional<uint64_t> renew_within;
        std::optional<uint64_t> live_after;  // none: the retry fails with the expiry
    };
    const Case cases[] = {
        {"valid", 10, std::nullopt, 3},
        {"expired", 31, std::nullopt, std::nullopt},
        {"expired, renewed", 31, 7, 4},
        {"expiring within the days given", 25, 7, 4},
        {"not yet within the days given", 10, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_THAT(f.publish(3), IsOk());
        const std::string before = testing::read_file(f.feed / "manifest.json");
        const uint64_t later = k_now + c.days_later * 86'400;
        PublishRequest retry{f.release, f.feed, "stable", 3, later, later + 30 * 86'400, later};
        retry.renew_within_days = c.renew_within;
        auto again = f.publish(retry);
        if (!c.live_after) {
            EXPECT_THAT(again, FailsWith("nothing was published: the feed's live release 3 holds these files, but "
                                         "players no longer take it; give --renew-if-expiring DAYS to publish it again "
                                         "as the next version: Update abgelaufen."));
            EXPECT_EQ(testing::read_file(f.feed / "manifest.json"), before);
            continue;
        }
        ASSERT_THAT(again, IsOk());
        EXPECT_EQ(again->id.version, *c.live_after);
        EXPECT_EQ(again->unchanged, *c.live_after == 3);
        auto live = read_feed_release(f.feed, publisher_verifying(), "stable");
        ASSERT_THAT(live, IsOk());
        EXPECT_EQ((*live)->id, again->id);
        EXPECT_THAT(check_time_window((*live)->manifest, later), IsOk());
    }
}

// A waiting signing request may be out for signing: a retry of the same files keeps its
// exact bytes, other content replaces it only when asked to.
TEST(Publish, WaitingRequestIsKeptOrReplacedOnlyOnRequest) {
    Fixture f;
    std::ostringstream progress;
    auto prepare = [&](const PublishRequest& r) { return prepare_release(r, publisher_verifying(), ProgressStyle::Silent, progress); };
    auto first = prepare(f.request(4));
    ASSERT_THAT(first, IsOk());
    const fs::path waiting = f.feed / "requests" / "4.json";
    const std::string bytes = testing::read_file(waiting);

    PublishRequest retry = f.request(4);
    retry.issued_at += 60;  // a retried job runs later
    retry.now += 60;
    auto same = prepare(retry);
    ASSERT_THAT(same, IsOk());
    EXPECT_TRUE(same->unchanged);
    EXPECT_EQ(same->id, first->id);
    EXPECT_EQ(testing::read_file(waiting), bytes);

    testing::write_file(f.release / "assets/readme.txt", "another readme");
    EXPECT_THAT(prepare(f.request(4)),
                FailsWith("nothing was published: a signing request for version 4 with other content waits in " +
                          waiting.string() + " (its signature would no longer fit); give --replace to replace it"));
    EXPECT_EQ(testing::read_file(waiting), bytes);
    PublishRequest replace = f.request(4);
    replace.waiting = WaitingRequest::Replace;
    auto replaced = prepare(replace);
    ASSERT_THAT(replaced, IsOk());
    EXPECT_FALSE(replaced->unchanged);
    EXPECT_EQ(sha256_hex(testing::read_file(waiting)), replaced->id.sha256);
}

}  // namespace
}  // namespace kbo::release_tool
