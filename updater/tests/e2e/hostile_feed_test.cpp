// The built launcher against hostile update feeds served over loopback. Each feed is
// refused by the update check that the active version's signed launcher runs, with its
// message in launcher.log, long before any time limit would have cut it; the game of
// the active version still starts; and nothing is written outside the staging folder:
// the installation's files and versions/ stay as they were (state.json gains only the
// raised highest of a newer, validly signed release); at most one staging folder is
// kept, with only the files it verified.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "manifest/signature.h"
#include "testing/scripted_feed.h"
#include "transport/feed_transport.h"

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_map = "assets/maps/start.map";
const std::string k_close = "Connection: close";

// What a refused feed leaves in state.json.
enum class StateAfter { Unchanged, HighestRaised };

struct Case {
    std::string name;
    // Sets up the feed; returns the identity of the release it offers.
    std::function<ReleaseId(ScriptedFeedInstallation&)> serve;
    std::string error;  // as rendered after "Update nicht übernommen: "
    StateAfter state_after = StateAfter::Unchanged;
    size_t object_requests = 0;
};

// A newer release: the active one's files with its own map (so one object is fetched).
// Test names carry the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

ReleaseBuilder release_3(const ScriptedFeedInstallation& s) { return s.inst.game_release(3); }

ReleaseId serve_with_paths(ScriptedFeedInstallation& s, const std::string& path) {
    ReleaseBuilder release = release_3(s);
    release.file(path, "data\n");
    return s.feed.publish(release);
}

// The manifest of release 3 is served as `script`.
ReleaseId serve_manifest_as(ScriptedFeedInstallation& s, Script script) {
    const ReleaseId id = s.feed.publish(release_3(s));
    s.feed.serve("manifest.json", std::move(script));
    return id;
}

// Release 3 is published, and the object of its map is served as `script`.
ReleaseId serve_map_object_as(ScriptedFeedInstallation& s, Script script) {
    const ReleaseBuilder release = release_3(s);
    const ReleaseId id = s.feed.publish(release);
    s.feed.serve(ScriptedFeed::object_path(content_of(release, k_map)), std::move(script));
    return id;
}

std::string head(std::vector<std::string> lines) { return http_response("200 OK", lines); }

std::string signature_error(std::string_view outer, std::string_view cause) {
    return std::string(outer) + ": " + std::string(cause);
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"UnsignedManifestWithoutSignatureFile",
         [](ScriptedFeedInstallation& s) {
             const SignedManifest m = sign_manifest(release_3(s).manifest());
             s.feed.serve_file("manifest.json", m.bytes);
             return ReleaseId{3, sha256_hex(m.bytes)};
         },
         "Updateabruf fehlgeschlagen (HTTP 404)."},
        {"ManifestSignedByAnotherKey", [](ScriptedFeedInstallation& s) { return s.feed.publish(release_3(s), other_key()); },
         signature_error("Ungültige Signatur des Updates.", k_ed25519_mismatch)},
        {"ShortSignatureWithoutDeclaredLength",
         [](ScriptedFeedInstallation& s) {
             const SignedManifest m = sign_manifest(release_3(s).manifest());
             s.feed.serve_file("manifest.json", m.bytes);
             s.feed.serve(ScriptedFeed::signature_path(m.bytes), {Step::send(head({k_close}) + m.signature.substr(1))});
             return ReleaseId{3, sha256_hex(m.bytes)};
         },
         signature_error("Falsche Signaturlänge.", "signature is 63 bytes, expected 64")},
        {"ReplayedOlderSignedManifest", [](ScriptedFeedInstallation& s) { return s.feed.publish(s.inst.game_release(1)); },
         "Ältere Version abgewiesen (1 < 2)."},
        {"ExpiredManifest",
         [](ScriptedFeedInstallation& s) {
             const Manifest active = s.active_release.manifest();
             ReleaseBuilder release = release_3(s);
             release.window(active.issued_at - 86'400, active.issued_at - 3'600);
             return s.feed.publish(release);
         },
         "Update abgelaufen."},
        {"ManifestForAnotherChannel",
         [](ScriptedFeedInstallation& s) {
             ReleaseBuilder release = release_3(s);
             release.channel("beta");
             return s.feed.publish(release);
         },
         "Falscher Updatekanal."},
        {"ObjectsSwappedBetweenReleases",
         [](ScriptedFeedInstallation& s) {
             // The map of the active release has the same size as release 3's.
             const std::string older = content_of(s.active_release, k_map);
             return serve_map_object_as(s, {Step::send(http_response(
                                                "200 OK", {"Content-Length: " + std::to_string(older.size()), k_close},
                                                older))});
         },
         "Prüfsumme oder Größe falsch: assets/maps/start.map", StateAfter::HighestRaised, 1},
        {"EndlessManifestDeclaredAboveItsBound",
         [](ScriptedFeedInstallation& s) {
             return serve_manifest_as(s, {Step::send(head({"Content-Length: 1099511627776", k_close})),
                                          Step::endless(std::string(65'536, '{'))});
         },
         "Unerwartete HTTP-Größe."},
        {"EndlessManifestWithoutLength",
         [](ScriptedFeedInstallation& s) {
             return serve_manifest_as(s, {Step::send(head({k_close})), Step::endless(std::string(65'536, ' '))});
         },
         "Datenmenge überschreitet das Limit."},
        {"EndlessChunkedManifest",
         [](ScriptedFeedInstallation& s) {
             return serve_manifest_as(s, {Step::send(head({"Transfer-Encoding: chunked", k_close})),
                                          Step::endless("1000\r\n" + std::string(4096, ' ') + "\r\n")});
         },
         "Datenmenge überschreitet das Limit."},
        {"EndlessSignatureWithoutLength",
         [](ScriptedFeedInstallation& s) {
             const SignedManifest m = sign_manifest(release_3(s).manifest());
             s.feed.serve_file("manifest.json", m.bytes);
             s.feed.serve(ScriptedFeed::signature_path(m.bytes),
                          {Step::send(head({k_close})), Step::endless(m.signature)});
             return ReleaseId{3, sha256_hex(m.bytes)};
         },
         "Datenmenge überschreitet das Limit."},
        {"EndlessObjectDeclaredAboveItsSize",
         [](ScriptedFeedInstallation& s) {
             return serve_map_object_as(s, {Step::send(head({"Content-Length: 1099511627776", k_close})),
                                            Step::endless(std::string(65'536, 'm'))});
         },
         "Unerwartete HTTP-Größe.", StateAfter::HighestRaised, 1},
        {"EndlessObjectWithoutLength",
         [](ScriptedFeedInstallation& s) {
             return serve_map_object_as(s, {Step::send(head({k_close})), Step::endless(std::string(65'536, 'm'))});
         },
         "Datei zu groß.", StateAfter::HighestRaised, 1},
        {"ManifestRedirectedToAnotherServer",
         [](ScriptedFeedInstallation& s) {
             return serve_manifest_as(s, {Step::send(http_response(
                                             "302 Found", {"Location: " + s.other.url() + "manifest.json",
                                                           "Content-Length: 0", k_close}))});
         },
         "Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."},
        {"ObjectRedirectedToAnotherServer",
         [](ScriptedFeedInstallation& s) {
             return serve_map_object_as(s, {Step::send(http_response(
                                               "307 Temporary Redirect",
                                               {"Location: " + s.other.url() + "objects/x", "Content-Length: 0", k_close}))});
         },
         "Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt.", StateAfter::HighestRaised, 1},
        {"PathClimbingOutOfTheVersionFolder",
         [](ScriptedFeedInstallation& s) { return serve_with_paths(s, "assets/../../evil.txt"); },
         "Unzulässiger Windows-Dateiname."},
        {"PathOutsideTheGameData", [](ScriptedFeedInstallation& s) { return serve_with_paths(s, "../evil.txt"); },
         "Unzulässiger Pfad im Paket."},
        {"AbsolutePath", [](ScriptedFeedInstallation& s) { return serve_with_paths(s, "/etc/evil.txt"); },
         "Unzulässiger Pfad im Paket."},
        {"PathNamingADevice", [](ScriptedFeedInstallation& s) { return serve_with_paths(s, "assets/CON.txt"); },
         "Reservierter Windows-Dateiname."},
        {"FolderNamingADevice", [](ScriptedFeedInstallation& s) { return serve_with_paths(s, "assets/lpt1/x.map"); },
         "Reservierter Windows-Dateiname."},
    };
    return all;
}

class HostileFeed : public ::testing::TestWithParam<Case> {};

TEST_P(HostileFeed, IsRefusedWithItsMessageAndWritesNothingOutsideStaging) {
    const Case& c = GetParam();
    ScriptedFeedInstallation s;
    const ReleaseId offered = c.serve(s);
    const auto files_before = installation_files(s.inst.root());
    const auto state_before = s.inst.state();

    const TimedRun run = timed_run(s.inst);

    EXPECT_EQ(run.result.code, 0);
    EXPECT_EQ(run.result.log, log_of_refused_update(s.active.id.version, c.error));
    // Cut by a bound or a rule, not by the request's time limit.
    EXPECT_LT(run.took, REQUEST_TIME_LIMIT);
    size_t objects = 0;
    for (const std::string& target : s.feed.requests()) objects += target.rfind("/objects/", 0) == 0;
    EXPECT_EQ(objects, c.object_requests);
    EXPECT_TRUE(s.other.requests().empty()) << "a redirect was followed";

    auto files_after = installation_files(s.inst.root());
    nlohmann::json expected_state = state_before;
    if (c.state_after == StateAfter::HighestRaised) {
        expected_state = state_json(offered, installed_json(s.active.id, s.active.nonce));
    }
    EXPECT_EQ(s.inst.state(), expected_state);
    // A refused staging keeps one staging folder with the files it verified, for the
    // next check; nothing of the refused object stays.
    std::set<std::string> stagings;
    for (auto it = files_after.begin(); it != files_after.end();) {
        if (it->first.rfind("versions/.stage-", 0) != 0) {
            ++it;
            continue;
        }
        const std::string inside = it->first.substr(std::string("versions/").size());
        stagings.insert(inside.substr(0, inside.find('/')));
        EXPECT_EQ(inside.find("/.partial-"), std::string::npos) << it->first;
        it = files_after.erase(it);
    }
    EXPECT_LE(stagings.size(), 1u);
    files_after.erase("state.json");
    auto files_expected = files_before;
    files_expected.erase("state.json");
    EXPECT_EQ(files_after, files_expected);
}

INSTANTIATE_TEST_SUITE_P(Feeds, HostileFeed, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kbo::testing
