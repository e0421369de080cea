#include "install/update.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/state.h"
#include "install/verify.h"
#include "manifest/package_path.h"
#include "manifest/release.h"
#include "testing/hostile_server.h"
#include "testing/link_relay.h"
#include "testing/link_swapper.h"
#include "testing/install_fixture.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::HostileServer;
using testing::read_file;
using testing::ReleaseBuilder;
using testing::Script;
using testing::Step;
using testing::TempDir;
using testing::write_file;

// Well inside the validity window of the test releases.
constexpr uint64_t k_now = testing::k_test_issued_at + 60;
#ifdef _WIN32
constexpr bool k_files_have_run_bits = false;
#else
constexpr bool k_files_have_run_bits = true;
#endif

constexpr std::string_view k_nonce_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view k_nonce_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view k_nonce_c = "cccccccccccccccccccccccccccccccc";

// The digest the feed names an object by.
std::string digest(std::string_view content) { return sha256_hex(content); }

// A feed folder as the publisher leaves it: objects by digest, the current manifest and
// the signature named after the manifest's digest.
class FeedFolder {
public:
    explicit FeedFolder(fs::path folder) : m_folder(std::move(folder)) {}

    ReleaseId publish(const ReleaseBuilder& release) {
        for (const auto& [path, content] : release.files()) write_file(object(digest(content)), content);
        const auto signed_manifest = testing::sign_manifest(release.manifest());
        const std::string id = sha256_hex(signed_manifest.bytes);
        write_file(m_folder / "manifest.json", signed_manifest.bytes);
        write_file(m_folder / "signatures" / (id + ".sig"), signed_manifest.signature);
        return ReleaseId{release.manifest().version, id};
    }
    fs::path object(const std::string& sha256) const { return m_folder / "objects" / sha256; }
    const fs::path& path() const { return m_folder; }

private:
    fs::path m_folder;
};

// How the feed folder reaches the installation: through the launcher's own local
// update server (a `local` feed), or through a scripted server that serves the same
// files and keeps a log of what was asked for (a `url` feed).
enum class Serving { LocalServer, Recorded };

// How the recorded server answers object requests; tests change it between runs.
struct ObjectAnswers {
    bool ranges = true;                  // a range request gets exactly the rest (206), else the whole (200)
    std::chrono::milliseconds delay{0};  // before each object answer
    // When set, an object answer sends this many body bytes, then waits `stall` before the rest.
    std::optional<size_t> stall_after;
    std::chrono::milliseconds stall{0};
    // When set, only this many object answers (counted from when these answers were set)
    // come without a wait; every later one first waits `hold`.
    std::optional<size_t> prompt_answers;
    std::chrono::milliseconds hold{0};
};

class TestInstallation {
public:
    explicit TestInstallation(Serving serving)
        : m_server(serving == Serving::Recorded ? std::make_unique<HostileServer>(testing::Responder(
                                                      [folder = feed.path(), answers = m_answers](const std::string& head) {
                                                          return serve(folder, head, *answers);
                                                      }))
                                                : nullptr),
          installation(open_at(root, m_server ? R"({"url": ")" + m_server->base_url() + R"("})"
                                              : std::string(R"({"local": "feed"})"))) {
        state.format = k_state_format;
        state.channel = std::string(testing::k_test_channel);
        state.highest = testing::test_minimum();
    }

    UpdateOptions options(TimeSource now = testing::fixed_time(k_now)) const {
        UpdateOptions o;
        o.now = std::move(now);
        return o;
    }
    // Saves `state` as the installation's state.json and returns the file's bytes.
    std::string save() {
        EXPECT_THAT(save_state(installation, state), IsOk());
        return read_file(root / k_state_file);
    }
    Installed copy(const ReleaseBuilder& release, std::string_view nonce) {
        return testing::write_version(installation, release, nonce);
    }
    ActiveCopy active_copy(const Installed& installed) const {
        auto verified = verify_version(installation, installed, CheckTime::Skip);
        EXPECT_THAT(verified, IsOk());
        return ActiveCopy{installed, verified.ok() ? std::move(verified).value() : VerifiedManifest{}};
    }
    // The names in versions/, sorted.
    std::set<std::string> versions() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(versions_dir(installation)))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The digests of the objects fetched so far, in request order (Recorded only).
    std::vector<std::string> object_requests() const {
        std::vector<std::string> objects;
        for (const std::string& head : m_server->requests()) {
            const std::string target = testing::request_target(head);
            if (target.starts_with("/objects/")) objects.push_back(target.substr(9));
        }
        return objects;
    }
    uint16_t port() const { return m_server->port(); }
    std::vector<std::string> requests() const {
        std::vector<std::string> targets;
        for (const std::string& head : m_server->requests()) targets.push_back(testing::request_target(head));
        return targets;
    }

    void answer_objects(ObjectAnswers answers) {
        std::lock_guard lock(m_answers->mutex);
        m_answers->answers = answers;
        m_answers->answered = 0;
    }
    // Waits until the server has finished every connection it accepted so far.
    bool wait_until_idle() const { return m_server->wait_for_answered(m_server->connections()); }
    // The Range start of each object request, in request order (none: a plain request).
    std::vector<std::optional<uint64_t>> object_ranges() const {
        std::vector<std::optional<uint64_t>> ranges;
        for (const std::string& head : m_server->requests()) {
            if (testing::request_target(head).starts_with("/objects/")) ranges.push_back(range_start(head));
        }
        return ranges;
    }
    // The staging folders in versions/.
    std::vector<fs::path> stagings() const {
        std::vector<fs::path> found;
        for (const std::string& name : versions()) {
            if (name.starts_with(k_staging_prefix)) found.push_back(versions_dir(installation) / name);
        }
        return found;
    }

    TempDir project;
    fs::path root = project / "dist";
    FeedFolder feed{project / "feed"};

private:
    struct SharedAnswers {
        std::mutex mutex;
        ObjectAnswers answers;
        size_t answered = 0;  // object answers since `answers` was set
    };
    std::shared_ptr<SharedAnswers> m_answers = std::make_shared<SharedAnswers>();

    // Declared after the feed folder it serves and before the installation that names it.
    std::unique_ptr<HostileServer> m_server;

public:
    Installation installation;
    State state;

private:
    static Installation open_at(const fs::path& root, const std::string& feed_json) {
        write_file(root / k_settings_file, testing::install_json(testing::test_minimum(), feed_json));
        auto opened = open_installation(root);
        EXPECT_THAT(opened, IsOk());
        return std::move(opened).value();
    }
    static std::optional<uint64_t> range_start(const std::string& head) {
        constexpr std::string_view k_range = "\r\nRange: bytes=";
        const size_t at = head.find(k_range);
        if (at == std::string::npos) return std::nullopt;
        return std::stoull(head.substr(at + k_range.size()));
    }
    static Script serve(const fs::path& folder, const std::string& head, SharedAnswers& shared) {
        const std::string target = testing::request_target(head);
        const fs::path file = folder / target.substr(target.empty() ? 0 : 1);
        if (target.find("..") != std::string::npos || !fs::is_regular_file(file))
            return Script{Step::send(testing::http_response("404 Not Found", {"Content-Length: 0", "Connection: close"}))};
        const std::string body = read_file(file);
        if (!target.starts_with("/objects/")) {
            return Script{Step::send(testing::http_response(
                "200 OK", {"Content-Length: " + std::to_string(body.size()), "Connection: close"}, body))};
        }
        ObjectAnswers answers;
        {
            std::lock_guard lock(shared.mutex);
            answers = shared.answers;
            if (answers.prompt_answers && shared.answered >= *answers.prompt_answers) answers.delay = answers.hold;
            ++shared.answered;
        }
        std::string status = "200 OK";
        std::vector<std::string> headers;
        std::string sent = body;
        if (const auto from = range_start(head); from && answers.ranges && *from < body.size()) {
            status = "206 Partial Content";
            headers.push_back("Content-Range: bytes " + std::to_string(*from) + "-" + std::to_string(body.size() - 1) + "/" +
                              std::to_string(body.size()));
            sent = body.substr(*from);
        }
        headers.push_back("Content-Length: " + std::to_string(sent.size()));
        headers.push_back("Connection: close");
        const std::string response = testing::http_response(status, headers, sent);
        Script script;
        if (answers.delay.count() > 0) script.push_back(Step::pause(answers.delay));
        if (answers.stall_after && *answers.stall_after < sent.size()) {
            const size_t cut = response.size() - sent.size() + *answers.stall_after;
            script.push_back(Step::send(response.substr(0, cut)));
            script.push_back(Step::pause(answers.stall));
            script.push_back(Step::send(response.substr(cut)));
        } else {
            script.push_back(Step::send(response));
        }
        return script;
    }
};

// The digests of `release`'s files, in manifest order.
std::vector<std::string> digests_of(const ReleaseBuilder& release) {
    std::vector<std::string> out;
    for (const auto& [path, content] : release.files()) out.push_back(digest(content));
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// A clock that answers `first` once and `later` from then on.
TimeSource clock_then(uint64_t first, uint64_t later) {
    auto calls = std::make_shared<int>(0);
    return [=] { return Result<uint64_t>((*calls)++ == 0 ? first : later); };
}

TEST(RunUpdate, FreshInstallationStagesTheReleaseAsPending) {
    TestInstallation s(Serving::LocalServer);
    s.save();
    const ReleaseBuilder release = ReleaseBuilder().version(5).file("assets/maps/deep/one.map", "map one\n");
    const ReleaseId id = s.feed.publish(release);

    ASSERT_THAT(run_update(s.installation, s.state, nullptr, s.options()), IsOk());

    ASSERT_TRUE(s.state.pending.has_value());
    EXPECT_EQ(s.state.highest, id);
    EXPECT_EQ(s.state.pending->id, id);
    EXPECT_FALSE(s.state.rejected);
    EXPECT_FALSE(s.state.active.has_value());
    auto saved = load_state(s.installation);
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(*saved, s.state);

    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
    const fs::path folder = version_dir(s.installation, *s.state.pending);
    EXPECT_EQ(read_file(folder / k_manifest_file), read_file(s.feed.path() / "manifest.json"));
    // Windows starts a program by its name: its files carry no run bits to check.
    for (const auto& [path, content] : release.files()) {
        if (!k_files_have_run_bits) break;
        SCOPED_TRACE(path);
        const fs::perms perms = fs::status(folder / path).permissions();
        if (is_release_executable(path)) {
            EXPECT_EQ(perms & fs::perms::all, fs::perms(0755));
        } else {
            EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
        }
    }
    EXPECT_EQ(s.versions(), std::set<std::string>{version_dir_name(*s.state.pending)});
}

TEST(RunUpdate, ReleaseOfTheActiveCopyChangesNothingAndFetchesNoObject) {
    TestInstallation s(Serving::Recorded);
    const ReleaseBuilder release = ReleaseBuilder().version(5);
    const Installed active = s.copy(release, k_nonce_a);
    s.state.active = active;
    s.state.highest = active.id;
    const std::string saved = s.save();
    const State before = s.state;
    const ReleaseId id = s.feed.publish(release);
    ASSERT_EQ(id, active.id);
    const ActiveCopy copy = s.active_copy(active);

    EXPECT_THAT(run_update(s.installation, s.state, &copy, s.options()), IsOk());

    EXPECT_EQ(s.state, before);
    EXPECT_EQ(read_file(s.root / k_state_file), saved);
    EXPECT_EQ(s.requests(), (std::vector<std::string>{"/manifest.json", "/signatures/" + id.sha256 + ".sig"}));
    EXPECT_EQ(s.versions(), std::set<std::string>{version_dir_name(active)});
}

TEST(RunUpdate, RefusedReleaseLeavesStateAndDiskAsTheyWere) {
    const uint64_t far_future = k_now + 301;
    struct Case {
        std::string name;
        ReleaseBuilder release;
        TimeSource now;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"older release", ReleaseBuilder().version(4), testing::fixed_time(k_now), "Ältere Version abgewiesen (4 < 5)."},
        {"other manifest of the highest version", ReleaseBuilder().version(5).file("assets/extra.bin", "extra"),
         testing::fixed_time(k_now), "Abweichendes Manifest für dieselbe Version."},
        {"issued too far ahead", ReleaseBuilder().version(6).window(far_future, far_future + 86'400),
         testing::fixed_time(k_now), "Manifest stammt aus der Zukunft."},
        // The time window is judged before the version order.
        {"older and issued too far ahead", ReleaseBuilder().version(4).window(far_future, far_future + 86'400),
         testing::fixed_time(k_now), "Manifest stammt aus der Zukunft."},
        {"expired", ReleaseBuilder().version(6), testing::fixed_time(testing::k_test_expires_at), "Update abgelaufen."},
        {"clock before 1970", ReleaseBuilder().version(6),
         [] { return Result<uint64_t>(Error::msg("clock before 1970")); }, "Systemzeit ungültig.: clock before 1970"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation s(Serving::Recorded);
        // Highest stands above the active copy, so a lower highest would still make a
        // valid state: only the run's own order check keeps it out.
        const Installed active = s.copy(ReleaseBuilder().version(3), k_nonce_a);
        s.state.active = active;
        s.state.highest = ReleaseId{5, sha256_hex(testing::sign_manifest(ReleaseBuilder().version(5).manifest()).bytes)};
        const std::string saved = s.save();
        const State before = s.state;
        s.feed.publish(c.release);
        const ActiveCopy copy = s.active_copy(active);

        EXPECT_THAT(run_update(s.installation, s.state, &copy, s.options(c.now)), FailsWith(c.error));

        EXPECT_EQ(s.state, before);
        EXPECT_EQ(read_file(s.root / k_state_file), saved);
        EXPECT_EQ(s.requests().size(), 2u);
        EXPECT_EQ(s.versions(), std::set<std::string>{version_dir_name(active)});
    }
}

TEST(RunUpdate, FailedStagingKeepsWhatItVerifiedForTheNextCheck) {
    // The last file is the one that fails, so the staging folder holds files by then.
    const std::string last = "assets/z.bin";
    const ReleaseBuilder release = ReleaseBuilder().version(6).file("assets/a.bin", "first of six\n").file(last, "last\n");
    struct Case {
        std::string name;
        std::optional<std::string> object;  // none: the object is missing
        std::string error;
    };
    const std::vector<Case> cases = {
        {"object missing", std::nullopt, "Updateabruf fehlgeschlagen (HTTP 404)."},
        {"object of another length", "last, longer\n", "Unerwartete HTTP-Größe."},
        {"object of the right length, other content", "LAST\n", "Prüfsumme oder Größe falsch: " + last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation s(Serving::Recorded);
        const Installed active = s.copy(ReleaseBuilder().version(4), k_nonce_a);
        const Installed pending = s.copy(ReleaseBuilder().version(5), k_nonce_b);
        s.state.active = active;
        s.state.pending = pending;
        s.state.highest = pending.id;
        s.save();
        const ReleaseId id = s.feed.publish(release);
        const fs::path object = s.feed.object(digest("last\n"));
        if (c.object) {
            write_file(object, *c.object);
        } else {
            fs::remove(object);
        }
        const ActiveCopy copy = s.active_copy(active);

        EXPECT_THAT(run_update(s.installation, s.state, &copy, s.options()), FailsWith(c.error));

        EXPECT_EQ(s.state.highest, id);
        EXPECT_FALSE(s.state.pending.has_value());
        EXPECT_FALSE(s.state.rejected);
        EXPECT_EQ(s.state.active, active);
        auto saved = load_state(s.installation);
        ASSERT_THAT(saved, IsOk());
        EXPECT_EQ(*saved, s.state);
        // One staging folder stays, with the verified file and nothing of the failed one.
        const auto stagings = s.stagings();
        ASSERT_EQ(stagings.size(), 1u);
        EXPECT_EQ(s.versions().size(), 3u);
        EXPECT_EQ(read_file(stagings[0] / "assets/a.bin"), "first of six\n");
        EXPECT_FALSE(fs::exists(stagings[0] / last));
        for (const auto& entry : fs::directory_iterator(stagings[0]))
            EXPECT_FALSE(entry.path().filename().string().starts_with(k_partial_prefix)) << entry.path();

        // The next check fetches only what is missing and leaves no staging folder.
        write_file(object, "last\n");
        const size_t before = s.object_requests().size();
        ASSERT_THAT(run_update(s.installation, s.state, &copy, s.options()), IsOk());
        const auto objects = s.object_requests();
        EXPECT_EQ(std::vector<std::string>(objects.begin() + static_cast<std::ptrdiff_t>(before), objects.end()),
                  std::vector<std::string>{digest("last\n")});
        ASSERT_TRUE(s.state.pending.has_value());
        EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
        EXPECT_TRUE(s.stagings().empty());
    }
}

std::string numbered_bytes(size_t n, char seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>((i * 7 + i / 13) % 23));
    return out;
}

TEST(RunUpdate, CutObjectContinuesWhereItStopped) {
    using namespace std::chrono_literals;
    const std::string big_path = "assets/big.bin";
    const std::string big = numbered_bytes(3000, 'a');
    const ReleaseBuilder release = ReleaseBuilder().version(5).file("assets/a.bin", "small\n").file(big_path, big);
    enum class Then { RestSent, WholeSent, PrefixAltered };
    struct Case {
        std::string name;
        Then then;
    };
    const std::vector<Case> cases = {
        {"the server sends the rest", Then::RestSent},
        {"the server ignores the range", Then::WholeSent},
        {"the kept prefix was altered", Then::PrefixAltered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation s(Serving::Recorded);
        s.save();
        s.feed.publish(release);
        // The first answer stops after 1,000 bytes for longer than an object may take.
        s.answer_objects({.ranges = true,
                          .delay = 0ms,
                          .stall_after = 1000,
                          .stall = 2500ms,
                          .prompt_answers = std::nullopt,
                          .hold = 0ms});
        UpdateOptions options = s.options();
        options.transport.limits.object_time_limit = 1s;

        EXPECT_THAT(run_update(s.installation, s.state, nullptr, options), FailsWith("Updateserver nicht erreichbar."));
        ASSERT_TRUE(s.wait_until_idle());  // the stalled answer is over before the next check asks

        ASSERT_EQ(s.stagings().size(), 1u);
        const fs::path partial = s.stagings()[0] / (std::string(k_partial_prefix) + digest(big));
        ASSERT_TRUE(fs::is_regular_file(partial));
        const std::string prefix = read_file(partial);
        ASSERT_GT(prefix.size(), 0u);
        ASSERT_LE(prefix.size(), 1000u);
        EXPECT_EQ(prefix, big.substr(0, prefix.size()));
        EXPECT_FALSE(fs::exists(s.stagings()[0] / big_path));

        s.answer_objects({.ranges = c.then != Then::WholeSent,
                          .delay = 0ms,
                          .stall_after = std::nullopt,
                          .stall = 0ms,
                          .prompt_answers = std::nullopt,
                          .hold = 0ms});
        if (c.then == Then::PrefixAltered) {
            std::string altered = prefix;
            altered[0] = static_cast<char>(altered[0] ^ 1);
            write_file(partial, altered);
            // The rest arrives, the whole fails its digest and the prefix goes with it.
            EXPECT_THAT(run_update(s.installation, s.state, nullptr, options),
                        FailsWith("Prüfsumme oder Größe falsch: " + big_path));
            ASSERT_EQ(s.stagings().size(), 1u);
            EXPECT_FALSE(fs::exists(partial));
        }
        ASSERT_THAT(run_update(s.installation, s.state, nullptr, options), IsOk());

        ASSERT_TRUE(s.state.pending.has_value());
        EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
        EXPECT_TRUE(s.stagings().empty());
        // The small object once; the big one whole, then from the kept prefix on (and
        // whole again after the prefix was found altered).
        const std::vector<std::string> objects = s.object_requests();
        std::vector<std::optional<uint64_t>> big_ranges;
        const auto ranges = s.object_ranges();
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i] == digest(big)) big_ranges.push_back(ranges[i]);
        }
        std::vector<std::optional<uint64_t>> expected = {std::nullopt, prefix.size()};
        if (c.then == Then::PrefixAltered) expected.push_back(std::nullopt);
        EXPECT_EQ(big_ranges, expected);
        EXPECT_EQ(std::count(objects.begin(), objects.end(), digest("small\n")), 1);
    }
}

// A staging folder as a failed or killed check leaves it: files at package paths and
// partial objects under ".partial-<sha256>".
fs::path leftover_staging(const TestInstallation& s, std::string_view nonce,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = versions_dir(s.installation) / (std::string(k_staging_prefix) + std::string(nonce));
    fs::create_directories(folder);
    for (const auto& [name, content] : files) write_file(folder / name, content);
    return folder;
}

TEST(RunUpdate, EveryLeftoverStagingIsTakenUpAndNoneStays) {
    const std::string big = numbered_bytes(3000, 'a');
    const ReleaseBuilder release =
        ReleaseBuilder().version(5).file("assets/a.bin", "first\n").file("assets/b.bin", "second\n").file("assets/big.bin", big);
    TestInstallation s(Serving::Recorded);
    s.save();
    s.feed.publish(release);
    // A check killed while it moved files out of one kept staging into its own leaves
    // both, each with verified files, one with a cut object; a third holds only a file
    // another release had at one of the paths.
    leftover_staging(s, k_nonce_a, {{"assets/a.bin", "first\n"}, {"assets/b.bin", "other release\n"}});
    leftover_staging(s, k_nonce_b, {{"assets/b.bin", "second\n"}, {".partial-" + digest(big), big.substr(0, 1000)}});
    leftover_staging(s, k_nonce_c, {{"assets/old/gone.bin", "of an older release\n"}});

    ASSERT_THAT(run_update(s.installation, s.state, nullptr, s.options()), IsOk());

    ASSERT_TRUE(s.state.pending.has_value());
    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
    EXPECT_TRUE(s.stagings().empty());
    EXPECT_EQ(s.versions(), std::set<std::string>{version_dir_name(*s.state.pending)});
    // What some leftover held verified is not fetched again; the cut object continues.
    std::vector<std::string> expected;
    for (const std::string& d : digests_of(release)) {
        if (d != digest("first\n") && d != digest("second\n")) expected.push_back(d);
    }
    EXPECT_EQ(sorted(s.object_requests()), sorted(expected));
    const auto objects = s.object_requests();
    const auto ranges = s.object_ranges();
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(objects[i]);
        EXPECT_EQ(ranges[i], objects[i] == digest(big) ? std::optional<uint64_t>(1000) : std::nullopt);
    }
}

TEST(RunUpdate, CheckWithNothingToStageRemovesTheKeptStaging) {
    const ReleaseBuilder five = ReleaseBuilder().version(5).file("assets/five.bin", "five\n");
    enum class Stand { Rejected, Active, PendingVerifies, OlderOnFeed };
    struct Case {
        std::string name;
        Stand stand;
        std::optional<std::string> error;  // none: the check succeeds
        bool staging_stays;
    };
    const std::vector<Case> cases = {
        {"highest rejected", Stand::Rejected, std::nullopt, false},
        {"the active copy's release", Stand::Active, std::nullopt, false},
        {"a pending copy that verifies", Stand::PendingVerifies, std::nullopt, false},
        // A check that fails keeps it for the next one.
        {"an older release on the feed", Stand::OlderOnFeed, "Ältere Version abgewiesen (4 < 5).", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation s(Serving::Recorded);
        const ReleaseId id = s.feed.publish(five);
        s.state.highest = id;
        const Installed copy = s.copy(five, k_nonce_a);
        std::optional<ActiveCopy> active;
        if (c.stand == Stand::Rejected) s.state.rejected = true;
        if (c.stand == Stand::Active) {
            s.state.active = copy;
            active = s.active_copy(copy);
        }
        if (c.stand == Stand::PendingVerifies) s.state.pending = copy;
        if (c.stand == Stand::OlderOnFeed) {
            s.state.active = copy;
            active = s.active_copy(copy);
            s.feed.publish(ReleaseBuilder().version(4));
        }
        const std::string saved = s.save();
        const fs::path kept =
            leftover_staging(s, k_nonce_b, {{"assets/five.bin", "five\n"}, {".partial-" + digest("x"), "partial"}});

        const Status checked = run_update(s.installation, s.state, active ? &*active : nullptr, s.options());
        if (c.error) {
            EXPECT_THAT(checked, FailsWith(*c.error));
        } else {
            EXPECT_THAT(checked, IsOk());
        }

        EXPECT_EQ(read_file(s.root / k_state_file), saved);
        EXPECT_TRUE(s.object_requests().empty());
        EXPECT_EQ(fs::exists(kept), c.staging_stays);
        std::set<std::string> expected = {version_dir_name(copy)};
        if (c.staging_stays) expected.insert(kept.filename().string());
        EXPECT_EQ(s.versions(), expected);
    }
}

TEST(RunUpdate, RepeatedChecksConvergeOnAReleaseLargerThanOneCheck) {
    // Under wine one check's own requests and connections cost much of a budget this
    // small on a loaded machine. The convergence is the same code on both systems and
    // runs in the POSIX suites.
    if (testing::running_under_wine()) GTEST_SKIP() << "budgets too small for wine's per-request cost";
    using namespace std::chrono_literals;
    ReleaseBuilder release = ReleaseBuilder().version(5);
    constexpr size_t k_objects = 8;
    constexpr size_t k_per_check = 4;
    for (size_t i = 0; i < k_objects; ++i) {
        release.file("assets/part" + std::to_string(i) + ".bin", numbered_bytes(500 + i, static_cast<char>('a' + i)));
    }
    TestInstallation s(Serving::Recorded);
    s.save();
    s.feed.publish(release);
    UpdateOptions options = s.options();
    options.transport.limits.update_deadline = 2s;

    // Each check gets a few objects at once; the answer to the next one begins only after
    // the check's budget ran out, so what one check adds does not hang on the machine's load.
    size_t checks = 0;
    size_t verified_before = 0;
    for (; checks < k_objects; ++checks) {
        s.answer_objects({.ranges = true,
                          .delay = 0ms,
                          .stall_after = std::nullopt,
                          .stall = 0ms,
                          .prompt_answers = k_per_check,
                          .hold = 2500ms});
        const bool installed = run_update(s.installation, s.state, nullptr, options).ok();
        ASSERT_TRUE(s.wait_until_idle());
        if (installed) break;
        // Every failed check leaves one staging folder that holds more than before.
        const auto stagings = s.stagings();
        ASSERT_EQ(stagings.size(), 1u);
        size_t verified = 0;
        for (const auto& [path, content] : release.files()) {
            const fs::path file = stagings[0] / path;
            if (fs::exists(file)) {
                EXPECT_EQ(read_file(file), content) << path;
                ++verified;
            }
        }
        EXPECT_EQ(verified, verified_before + k_per_check);
        verified_before = verified;
    }
    ASSERT_TRUE(s.state.pending.has_value());
    // The failed checks before the one that finished.
    EXPECT_EQ(checks, (release.files().size() - 1) / k_per_check);
    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
    EXPECT_TRUE(s.stagings().empty());
    // An object is asked for again only when the budget ended before its answer began.
    const auto objects = s.object_requests();
    for (const std::string& d : digests_of(release)) {
        const auto asked = std::count(objects.begin(), objects.end(), d);
        EXPECT_GE(asked, 1);
        EXPECT_LE(asked, 2);
    }
    EXPECT_EQ(objects.size(), release.files().size() + checks);
}

TEST(RunUpdate, OverASlowLinkEachCheckAddsWhatItsBudgetAllows) {
    // The budgets here are two seconds; under wine one check's own requests and
    // connection cost much of that on a loaded machine.
    // The convergence is the same code on both systems and runs in the POSIX suites.
    if (testing::running_under_wine()) GTEST_SKIP() << "budgets too small for wine's per-request cost";
    using namespace std::chrono_literals;
    // 1 MiB in 8 objects over a link of 256 KiB/s (4 s of it) with a check budget of 2 s:
    // several checks, most of them ending inside an object, which the next one continues.
    // On a loaded machine a check may add little, so there may be many.
    ReleaseBuilder release = ReleaseBuilder().version(5);
    uint64_t release_bytes = 0;
    for (size_t i = 0; i < 8; ++i) {
        release.file("assets/part" + std::to_string(i) + ".bin", numbered_bytes(128 * 1024, static_cast<char>('a' + i)));
    }
    for (const auto& [path, content] : release.files()) release_bytes += content.size();
    TestInstallation s(Serving::Recorded);
    s.save();
    s.feed.publish(release);
    testing::LinkRelay link(s.port(), {.one_way_delay = 10ms, .bytes_per_second = 256 * 1024});
    Installation through_link = s.installation;
    through_link.settings.feed = FeedUrl{link.base_url()};
    UpdateOptions options = s.options();
    options.transport.limits.update_deadline = 2s;

    size_t checks = 1;
    for (; checks <= 40; ++checks) {
        if (run_update(through_link, s.state, nullptr, options).ok()) break;
        ASSERT_EQ(s.stagings().size(), 1u);
    }
    ASSERT_TRUE(s.state.pending.has_value());
    EXPECT_GE(checks, 2u);
    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
    EXPECT_TRUE(s.stagings().empty());
    // Cut objects continued with ranges; nothing came twice but what was in flight when
    // a check ended (and the manifest, its signature and the heads of every check).
    size_t resumed = 0;
    for (const auto& range : s.object_ranges()) resumed += range.has_value();
    EXPECT_GE(resumed, 1u);
    // What was in flight is at most a quarter second of the link per check; a check that
    // fetched a whole object again would add half a second of it.
    EXPECT_LE(link.bytes_to_clients(), release_bytes + release_bytes / 20 + checks * 64 * 1024);
}

TEST(RunUpdate, RejectedHighestIsNotStagedAgainUntilANewerReleaseArrives) {
    TestInstallation s(Serving::Recorded);
    const Installed active = s.copy(ReleaseBuilder().version(4), k_nonce_a);
    s.state.active = active;
    s.state.highest = s.feed.publish(ReleaseBuilder().version(5).file("assets/five.bin", "five\n"));
    s.state.rejected = true;
    const std::string saved = s.save();
    const State before = s.state;
    const ActiveCopy copy = s.active_copy(active);

    EXPECT_THAT(run_update(s.installation, s.state, &copy, s.options()), IsOk());
    EXPECT_EQ(s.state, before);
    EXPECT_EQ(read_file(s.root / k_state_file), saved);
    EXPECT_TRUE(s.object_requests().empty());
    EXPECT_EQ(s.versions(), std::set<std::string>{version_dir_name(active)});

    const ReleaseId newer = s.feed.publish(ReleaseBuilder().version(6).file("assets/six.bin", "six\n"));
    ASSERT_THAT(run_update(s.installation, s.state, &copy, s.options()), IsOk());
    EXPECT_EQ(s.state.highest, newer);
    EXPECT_FALSE(s.state.rejected);
    ASSERT_TRUE(s.state.pending.has_value());
    EXPECT_EQ(s.state.pending->id, newer);
    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
    auto reloaded = load_state(s.installation);
    ASSERT_THAT(reloaded, IsOk());
    EXPECT_EQ(*reloaded, s.state);
}

TEST(RunUpdate, PendingCopyThatVerifiesIsKeptAndADamagedOneIsStagedAfresh) {
    const ReleaseBuilder release = ReleaseBuilder().version(5).file("assets/five.bin", "five\n");
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        TestInstallation s(Serving::Recorded);
        s.state.highest = s.feed.publish(release);
        const Installed pending = s.copy(release, k_nonce_b);
        s.state.pending = pending;
        const std::string saved = s.save();
        if (damaged) write_file(version_dir(s.installation, pending) / "assets/five.bin", "FIVE\n");

        ASSERT_THAT(run_update(s.installation, s.state, nullptr, s.options()), IsOk());

        ASSERT_TRUE(s.state.pending.has_value());
        EXPECT_EQ(s.state.pending->id, pending.id);
        if (!damaged) {
            EXPECT_EQ(*s.state.pending, pending);
            EXPECT_EQ(read_file(s.root / k_state_file), saved);
            EXPECT_TRUE(s.object_requests().empty());
            continue;
        }
        // A new copy under a new nonce; the damaged folder stays for pruning to judge.
        EXPECT_NE(s.state.pending->nonce, pending.nonce);
        EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)),
                    IsOk());
        EXPECT_EQ(sorted(s.object_requests()), sorted(digests_of(release)));
        EXPECT_EQ(s.versions(),
                  (std::set<std::string>{version_dir_name(pending), version_dir_name(*s.state.pending)}));
        auto reloaded = load_state(s.installation);
        ASSERT_THAT(reloaded, IsOk());
        EXPECT_EQ(*reloaded, s.state);
    }
}

TEST(RunUpdate, FilesOfTheActiveCopyAreCopiedAndOnlyTheRestIsDownloaded) {
    const ReleaseBuilder old_release =
        ReleaseBuilder().version(5).file("assets/kept.bin", "kept content\n").file("assets/changed.bin", "old\n");
    // Version 6 keeps every file but one, which changes, and adds one.
    const ReleaseBuilder new_release = ReleaseBuilder(old_release).version(6)
                                           .file("assets/changed.bin", "new\n")
                                           .file("assets/added.bin", "added\n");
    enum class Active { Given, Altered, FileRemoved, NotGiven };
    struct Case {
        std::string name;
        Active active;
        std::vector<std::string> downloaded;
    };
    const std::vector<Case> cases = {
        {"active copy intact", Active::Given, {digest("new\n"), digest("added\n")}},
        {"active file altered on disk", Active::Altered, {digest("kept content\n"), digest("new\n"), digest("added\n")}},
        {"active file removed", Active::FileRemoved, {digest("kept content\n"), digest("new\n"), digest("added\n")}},
        {"no active copy", Active::NotGiven, digests_of(new_release)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation s(Serving::Recorded);
        const Installed active = s.copy(old_release, k_nonce_a);
        s.state.active = active;
        s.state.highest = active.id;
        s.save();
        const ActiveCopy copy = s.active_copy(active);
        const fs::path kept = version_dir(s.installation, active) / "assets/kept.bin";
        if (c.active == Active::Altered) write_file(kept, "KEPT content\n");
        if (c.active == Active::FileRemoved) fs::remove(kept);
        const ReleaseId id = s.feed.publish(new_release);

        ASSERT_THAT(run_update(s.installation, s.state, c.active == Active::NotGiven ? nullptr : &copy, s.options()),
                    IsOk());

        EXPECT_EQ(sorted(s.object_requests()), sorted(c.downloaded));
        ASSERT_TRUE(s.state.pending.has_value());
        EXPECT_EQ(s.state.pending->id, id);
        EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)),
                    IsOk());
        // The active copy is never repaired in place.
        if (c.active == Active::Altered) {
            EXPECT_EQ(read_file(kept), "KEPT content\n");
        }
    }
}

TEST(RunUpdate, FilesSharingOneDigestFetchTheObjectOnce) {
    TestInstallation s(Serving::Recorded);
    s.save();
    const std::string same = "the same bytes in every file\n";
    ReleaseBuilder release = ReleaseBuilder().version(5).file("assets/second/copy.bin", same);
    const auto files = release.files();
    for (const auto& [path, content] : files) release.file(path, same);
    s.feed.publish(release);

    ASSERT_THAT(run_update(s.installation, s.state, nullptr, s.options()), IsOk());

    EXPECT_EQ(s.object_requests(), std::vector<std::string>{digest(same)});
    ASSERT_TRUE(s.state.pending.has_value());
    EXPECT_THAT(verify_version(s.installation, *s.state.pending, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
}

TEST(RunUpdate, ReleaseThatExpiresWhileStagingIsNotInstalled) {
    TestInstallation s(Serving::Recorded);
    s.save();
    const ReleaseBuilder release = ReleaseBuilder().version(5);
    const ReleaseId id = s.feed.publish(release);

    EXPECT_THAT(run_update(s.installation, s.state, nullptr, s.options(clock_then(k_now, testing::k_test_expires_at))),
                FailsWith("Update abgelaufen."));

    // The refusal came after the downloads, at the second look at the clock.
    EXPECT_EQ(sorted(s.object_requests()), sorted(digests_of(release)));
    EXPECT_EQ(s.state.highest, id);
    EXPECT_FALSE(s.state.pending.has_value());
    EXPECT_EQ(s.stagings().size(), 1u);
    EXPECT_EQ(s.versions().size(), 1u);
    auto saved = load_state(s.installation);
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(*saved, s.state);
}

// The files and folders below `folder` with the contents of the files; a link is listed
// as a name, never followed.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        tree[name] = entry.is_regular_file() && !entry.is_symlink() ? read_file(entry.path()) : std::string("<folder>");
    }
    return tree;
}

TEST(StageVersion, NeverCreatesOrWritesThroughAFolderSwappedForALink) {
#ifdef _WIN32
    GTEST_SKIP() << testing::k_link_race_not_on_windows;
#endif
    using namespace std::chrono_literals;
    constexpr int k_rounds = 100;
    constexpr size_t k_folders = 4;
    constexpr int k_files = 6;
    // Files in folders assets/d<i> and assets/d<i>/sub of the staging, which are swapped
    // for links to a folder outside while the staging runs.
    ReleaseBuilder release = ReleaseBuilder().version(5);
    for (size_t i = 0; i < k_folders; ++i) {
        for (int j = 0; j < k_files; ++j) {
            const std::string name = "f" + std::to_string(j) + ".bin";
            const std::string folder = "assets/d" + std::to_string(i) + "/";
            release.file(folder + name, "top " + std::to_string(i * 100 + j) + "\n");
            release.file(folder + "sub/" + name, "sub " + std::to_string(i * 100 + j) + "\n");
        }
    }
    TestInstallation s(Serving::LocalServer);
    s.save();
    s.feed.publish(release);
    // Outside: a folder of the same shape, with one file of a staged name to be replaced.
    const fs::path outside = s.project / "outside";
    write_file(outside / "f0.bin", "precious\n");
    write_file(outside / "sub" / "f0.bin", "precious\n");
    write_file(outside / "sub" / "other", "precious\n");
    const auto untouched = tree_of(outside);
    const fs::path versions = versions_dir(s.installation);
    const fs::path stash = s.project / "stash";

    // The swapped folders of whichever staging folder is there (the swapper's thread only).
    auto staging = std::make_shared<fs::path>();
    const testing::LinkSwapper::Victims victims = [versions, staging](size_t n) -> std::optional<fs::path> {
        std::error_code ec;
        if (staging->empty() || !fs::is_directory(fs::symlink_status(*staging, ec))) {
            staging->clear();
            for (const auto& entry : fs::directory_iterator(versions, ec)) {
                if (entry.path().filename().string().starts_with(k_staging_prefix)) *staging = entry.path();
            }
            if (staging->empty()) return std::nullopt;
        }
        return *staging / "assets" / ("d" + std::to_string(n % k_folders));
    };

    size_t lost = 0;
    size_t swaps = 0;
    for (int round = 0; round < k_rounds; ++round) {
        fs::create_directories(stash);
        {
            testing::LinkSwapper swapper(victims, outside, stash, 200us);
            (void)run_update(s.installation, s.state, nullptr, s.options());
            swaps += swapper.swaps();
        }
        if (tree_of(outside) != untouched) {
            ++lost;
            fs::remove_all(outside);
            for (const auto& [name, content] : untouched) {
                if (content != "<folder>") write_file(outside / name, content);
            }
        }
        // The next round stages afresh; links are removed here, never followed.
        s.state.pending.reset();
        for (const auto& entry : fs::directory_iterator(versions)) fs::remove_all(entry.path());
        fs::remove_all(stash);
    }
    EXPECT_EQ(lost, 0u) << "rounds that created or changed something outside: " << lost << " of " << k_rounds
                        << " (" << swaps << " swaps)";
    EXPECT_GT(swaps, 0u);
}

TEST(PruneVersions, RemovesOnlyUnrecordedVerifiedCopiesUnderTheirCanonicalName) {
    TestInstallation s(Serving::LocalServer);
    const ReleaseBuilder three = ReleaseBuilder().version(3).file("assets/three.bin", "three\n");
    const ReleaseBuilder four = ReleaseBuilder().version(4).file("assets/four.bin", "four\n");
    const ReleaseBuilder five = ReleaseBuilder().version(5).file("assets/five.bin", "five\n");
    const std::string upper_c(k_nonce_c.size(), 'C');

    // Recorded copies: previous as written, active on disk in other letter case than
    // recorded, pending recorded with an upper-case nonce and named exactly so.
    s.state.previous = s.copy(three, k_nonce_a);
    s.state.active = Installed{s.copy(four, std::string(k_nonce_b.size(), 'B')).id, std::string(k_nonce_b)};
    s.state.pending = s.copy(five, upper_c);
    s.state.highest = s.state.pending->id;

    struct Case {
        std::string name;
        bool kept;
    };
    std::vector<Case> cases = {
        {version_dir_name(*s.state.previous), true},
        {"v4-" + std::string(k_nonce_b.size(), 'B'), true},
        {"v5-" + upper_c, true},
    };
    auto add_folder = [&](std::string name, const ReleaseBuilder& release, bool kept,
                          const testing::TestKey& key = testing::release_key()) {
        testing::write_version_folder(versions_dir(s.installation) / name, release, key);
        cases.push_back({std::move(name), kept});
    };
    const std::string nonce_d(32, 'd');
    add_folder("v3-" + nonce_d, three, false);                                  // unrecorded, verified
    add_folder("v3-" + std::string(32, 'E'), three, false);                     // upper-case nonce as written
    add_folder("v2-" + nonce_d, ReleaseBuilder().version(2).window(1, 2), false);  // expired long ago
    add_folder(".stage-" + nonce_d, three, true);                               // staging folder
    add_folder("v03-" + nonce_d, three, true);                                  // not the canonical name
    add_folder("v4-" + std::string(32, 'f'), three, true);                      // names another version
    add_folder("v3-" + std::string(31, 'd'), three, true);                      // nonce of 31 digits
    add_folder("v3-" + std::string(31, 'd') + "g", three, true);                // nonce not hex
    add_folder("v3" + nonce_d, three, true);                                    // no dash
    add_folder("v3-" + std::string(32, '1'), three, true);                      // damaged, see below
    add_folder("v3-" + std::string(32, '2'), three, true, testing::other_key());  // another installation's key
    add_folder("v3-" + std::string(32, '3'), ReleaseBuilder(three).channel("beta"), true);  // another channel
    write_file(versions_dir(s.installation) / ("v3-" + std::string(32, '1')) / "assets/three.bin", "THREE\n");
    write_file(versions_dir(s.installation) / ("v3-" + std::string(32, '4')), "a file, not a folder");
    cases.push_back({"v3-" + std::string(32, '4'), true});

    EXPECT_THAT(prune_versions(s.installation, s.state), IsOk());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(versions_dir(s.installation) / c.name)), c.kept);
    }
    EXPECT_EQ(s.versions().size(), static_cast<size_t>(std::count_if(cases.begin(), cases.end(),
                                                                      [](const Case& c) { return c.kept; })));
}

TEST(PruneVersions, ListingErrorIsReturned) {
    TestInstallation s(Serving::LocalServer);
    fs::remove_all(versions_dir(s.installation));
    const Status pruned = prune_versions(s.installation, s.state);
    ASSERT_FALSE(pruned.ok());
    EXPECT_EQ(pruned.error().os_code(), std::optional<int>(ENOENT));
}

}  // namespace
}  // namespace kbo
