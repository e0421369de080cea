#include "transport/feed_layout.h"

#include <sstream>

#include "common/text.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "testing/hostile_server.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::HostileServer;
using testing::http_response;
using testing::Script;
using testing::Step;
using testing::TempDir;
using testing::write_file;

VerifyingKey release_verifying_key() { return VerifyingKey::from_hex(testing::release_key().public_hex()).value(); }

std::string chunked_once(std::string_view body) {
    std::ostringstream size;
    size << std::hex << body.size();
    return size.str() + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// A response with its length declared, or sent in chunked coding without one.
enum class Framing { Declared, Chunked };
std::string answer(std::string_view body, Framing framing) {
    if (framing == Framing::Declared) {
        return http_response("200 OK", {"Content-Length: " + std::to_string(body.size())}, body);
    }
    return http_response("200 OK", {"Transfer-Encoding: chunked"}, chunked_once(body));
}

// A feed folder beside an installation, served by the local update server.
struct LocalFeed {
    TempDir project;
    fs::path root = project / "dist";
    fs::path folder = project / "feed";
    LocalFeed() { fs::create_directories(root); }

    void publish(const testing::SignedManifest& signed_manifest) {
        write_file(folder / "manifest.json", signed_manifest.bytes);
        write_file(folder / "signatures" / (sha256_hex(signed_manifest.bytes) + ".sig"), signed_manifest.signature);
    }
    FeedTransport open() {
        auto transport = open_feed(root, FeedLocal{"feed"}, TransportOptions{});
        EXPECT_THAT(transport, IsOk());
        return std::move(transport).value();
    }
};

TEST(FetchManifest, VerifiesTheManifestWithTheSignatureNamedAfterIt) {
    LocalFeed feed;
    const Manifest manifest = testing::ReleaseBuilder().version(7).manifest();
    const auto signed_manifest = testing::sign_manifest(manifest);
    feed.publish(signed_manifest);
    // Signatures of earlier manifests may stay beside the current one.
    const auto older = testing::sign_manifest(testing::ReleaseBuilder().version(6).manifest());
    write_file(feed.folder / "signatures" / (sha256_hex(older.bytes) + ".sig"), older.signature);

    FeedTransport transport = feed.open();
    auto verified = fetch_manifest(transport, release_verifying_key(), testing::k_test_channel);
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->id.version, 7u);
    EXPECT_EQ(verified->id.sha256, sha256_hex(signed_manifest.bytes));
    EXPECT_EQ(verified->manifest_bytes(), signed_manifest.bytes);
    EXPECT_EQ(verified->manifest, manifest);

    EXPECT_THAT(fetch_manifest(transport, VerifyingKey::from_hex(testing::other_key().public_hex()).value(),
                               testing::k_test_channel),
                FailsStartingWith("Ungültige Signatur des Updates."));
    EXPECT_THAT(fetch_manifest(transport, release_verifying_key(), "beta"), FailsWith("Falscher Updatekanal."));

    // A new manifest without its signature: the signature request finds nothing.
    write_file(feed.folder / "manifest.json", testing::sign_manifest(testing::ReleaseBuilder().version(8).manifest()).bytes);
    EXPECT_THAT(fetch_manifest(transport, release_verifying_key(), testing::k_test_channel),
                FailsWith("Updateabruf fehlgeschlagen (HTTP 404)."));
}

// A manifest at hand changes nothing but the memory: whatever the feed serves, the
// fetch gives what a fetch without it gives, and a copy of it for its own bytes.
TEST(FetchManifest, AKnownManifestGivesWhatAFetchWithoutItGives) {
    testing::ReleaseBuilder builder;
    builder.version(7);
    // Longer than one compared piece, so that differences land in a later one.
    for (int i = 0; i < 800; ++i) builder.file("assets/file-" + std::to_string(i) + ".bin", std::to_string(i));
    const testing::SignedManifest known_signed = testing::sign_manifest(builder.manifest());
    const std::string& bytes = known_signed.bytes;
    ASSERT_GT(bytes.size(), 64u * 1024);
    const VerifiedManifest known =
        verify_manifest(bytes, known_signed.signature, release_verifying_key(), testing::k_test_channel).value();
    std::string oversized = bytes;
    oversized.resize(k_max_manifest_bytes + 1, ' ');
    struct Case {
        std::string name;
        testing::SignedManifest served;
        bool same;  // gives the known manifest
    };
    const Case cases[] = {
        {"the known manifest", known_signed, true},
        {"a newer release", testing::sign_manifest(testing::ReleaseBuilder().version(8).manifest()), false},
        {"the known bytes and one more at the end", testing::sign_bytes(bytes + " "), false},
        {"the known bytes but the last", testing::sign_bytes(bytes.substr(0, bytes.size() - 1)), false},
        {"the known bytes but the first", testing::sign_bytes(bytes.substr(1)), false},
        {"the known bytes signed by another key", testing::sign_bytes(bytes, testing::other_key()), false},
        {"over the limit", testing::sign_bytes(oversized), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalFeed feed;
        feed.publish(c.served);
        FeedTransport transport = feed.open();
        const auto without = fetch_manifest(transport, release_verifying_key(), testing::k_test_channel);
        const auto with = fetch_manifest(transport, release_verifying_key(), testing::k_test_channel, &known);
        ASSERT_EQ(with.ok(), without.ok()) << (with.ok() ? without.error().render() : with.error().render());
        if (!with.ok()) {
            EXPECT_EQ(with.error().render(), without.error().render());
            continue;
        }
        EXPECT_EQ(with->id, without->id);
        EXPECT_EQ(with->manifest_bytes(), without->manifest_bytes());
        EXPECT_EQ(with->manifest, without->manifest);
        EXPECT_EQ(with->signature, without->signature);
        EXPECT_EQ(with->id == known.id, c.same);
    }
}

TEST(FetchManifest, ManifestOfTheLargestSizeIsReadWhole) {
    LocalFeed feed;
    std::string bytes = testing::manifest_json(testing::sample_manifest());
    bytes.resize(k_max_manifest_bytes, ' ');
    feed.publish(testing::sign_bytes(bytes));
    FeedTransport transport = feed.open();
    auto verified = fetch_manifest(transport, release_verifying_key(), testing::k_test_channel);
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->manifest_bytes().size(), k_max_manifest_bytes);

    bytes.push_back(' ');
    feed.publish(testing::sign_bytes(bytes));
    EXPECT_THAT(fetch_manifest(transport, release_verifying_key(), testing::k_test_channel),
                FailsWith("Unerwartete HTTP-Größe."));
}

TEST(FetchManifest, BoundsTheManifestAndItsSignature) {
    const auto signed_manifest = testing::sign_manifest(testing::sample_manifest());
    const std::string id = sha256_hex(signed_manifest.bytes);
    const std::string signature_target = "/signatures/" + id + ".sig";
    std::string oversized = signed_manifest.bytes;
    oversized.resize(k_max_manifest_bytes + 1, ' ');
    struct Case {
        std::string name;
        std::string manifest;
        Framing manifest_framing;
        std::string signature;
        Framing signature_framing;
        std::string error;  // empty: verified
    };
    const std::string& sig = signed_manifest.signature;
    const std::vector<Case> cases = {
        {"both declared", signed_manifest.bytes, Framing::Declared, sig, Framing::Declared, ""},
        {"both chunked", signed_manifest.bytes, Framing::Chunked, sig, Framing::Chunked, ""},
        {"manifest over the limit, undeclared", oversized, Framing::Chunked, sig, Framing::Declared, "Datenmenge überschreitet das Limit."},
        {"signature declared as 63", signed_manifest.bytes, Framing::Declared, sig.substr(1), Framing::Declared, "Unerwartete HTTP-Größe."},
        {"signature declared as 65", signed_manifest.bytes, Framing::Declared, sig + "x", Framing::Declared, "Unerwartete HTTP-Größe."},
        {"signature of 65, undeclared", signed_manifest.bytes, Framing::Declared, sig + "x", Framing::Chunked, "Datenmenge überschreitet das Limit."},
        {"signature of 63, undeclared", signed_manifest.bytes, Framing::Declared, sig.substr(1), Framing::Chunked, "Falsche Signaturlänge.: signature is 63 bytes, expected 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(testing::Responder([&](const std::string& head) {
            const std::string target = testing::request_target(head);
            if (target == "/manifest.json") return Script{Step::send(answer(c.manifest, c.manifest_framing))};
            if (target == signature_target) return Script{Step::send(answer(c.signature, c.signature_framing))};
            return Script{Step::send(http_response("404 Not Found", {"Content-Length: 0"}))};
        }));
        auto transport = open_feed("/nowhere/dist", FeedUrl{server.base_url()}, TransportOptions{});
        ASSERT_THAT(transport, IsOk());
        auto verified = fetch_manifest(*transport, release_verifying_key(), testing::k_test_channel);
        if (c.error.empty()) {
            EXPECT_THAT(verified, IsOk());
        } else {
            EXPECT_THAT(verified, FailsWith(c.error));
        }
    }
}

TEST(FetchObject, RefusesBadDigestsWithoutARequest) {
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 1"}, "x"))});
    auto transport = open_feed("/nowhere/dist", FeedUrl{server.base_url()}, TransportOptions{});
    ASSERT_THAT(transport, IsOk());
    for (const std::string& digest : {std::string(64, 'A'), "0123456789ABCDEF" + std::string(48, '0'), std::string(63, 'a'),
                                      std::string(65, 'a'), std::string(63, 'a') + "g", std::string(), "../" + std::string(61, 'a')}) {
        EXPECT_THAT(fetch_object(*transport, Entry{"assets/a", 1, digest}), FailsWith("Ungültige Objektkennung.")) << digest;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(FetchObject, FetchesTheObjectNamedByItsDigestAtItsExactSize) {
    const std::string content = "object content";
    const std::string digest = sha256_hex(content);
    struct Case {
        std::string name;
        std::string response;
        std::string fetch_error;  // empty: fetched and verified
    };
    const std::vector<Case> cases = {
        {"exact", answer(content, Framing::Declared), ""},
        {"chunked", answer(content, Framing::Chunked), ""},
        {"declared shorter", http_response("200 OK", {"Content-Length: 13"}, content.substr(1)), "Unerwartete HTTP-Größe."},
        {"declared longer", http_response("200 OK", {"Content-Length: 15"}, content + "x"), "Unerwartete HTTP-Größe."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server({Step::send(c.response)});
        auto transport = open_feed("/nowhere/dist", FeedUrl{server.base_url()}, TransportOptions{});
        ASSERT_THAT(transport, IsOk());
        const Entry entry{"assets/a.bin", content.size(), digest};
        auto body = fetch_object(*transport, entry);
        ASSERT_TRUE(server.wait_for_answered(1));
        EXPECT_EQ(testing::request_target(server.requests().at(0)), "/objects/" + digest);
        if (!c.fetch_error.empty()) {
            EXPECT_THAT(body, FailsWith(c.fetch_error));
            continue;
        }
        ASSERT_THAT(body, IsOk());
        auto text = read_limited(*body, entry.size);
        ASSERT_THAT(text, IsOk());
        EXPECT_EQ(*text, content);
    }
}

TEST(FetchObject, StreamsIntoAVerifiedFileFromTheLocalFeed) {
    LocalFeed feed;
    std::string content(2 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
    const OwnedEntry entry{"assets/big.bin", content.size(), sha256_hex(content)};
    write_file(feed.folder / "objects" / entry.sha256, content);
    FeedTransport transport = feed.open();

    auto body = fetch_object(transport, entry);
    ASSERT_THAT(body, IsOk());
    auto target = platform::create_new(feed.project / "staged.bin");
    ASSERT_THAT(target, IsOk());
    EXPECT_THAT(stream_verified(*body, *target, entry), IsOk());
    EXPECT_TRUE(testing::read_file(feed.project / "staged.bin") == content);

    // An object whose content does not match its name fails in the hash check.
    OwnedEntry renamed = entry;
    renamed.sha256 = std::string(64, 'e');
    write_file(feed.folder / "objects" / renamed.sha256, content);
    auto wrong = fetch_object(transport, renamed);
    ASSERT_THAT(wrong, IsOk());
    auto other = platform::create_new(feed.project / "other.bin");
    ASSERT_THAT(other, IsOk());
    EXPECT_THAT(stream_verified(*wrong, *other, renamed), FailsWith("Prüfsumme oder Größe falsch: assets/big.bin"));
}

}  // namespace
}  // namespace kbo
