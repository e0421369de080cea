// Crash consistency of the update run. An installation with release 2 active and
// release 1 as its fallback meets a feed that offers release 3; the installed launcher
// is started in a process group of its own and the whole group is killed with SIGKILL at
// a point drawn from a seeded schedule: when a feed request arrives, in the middle of an
// object's body, right after a numbered change in the installation's folders (state
// saves, the staging folder, its manifest, its rename, pruning), or after a random part
// of an undisturbed run's duration. After every kill:
//   - no process of the group is left;
//   - state.json loads and validates and is one of the states an undisturbed run passes
//     through, never anything in between;
//   - every copy the state names verifies, and nothing but temporary files, staging and
//     start folders and unrecorded copies is left besides;
//   - the next, undisturbed run ends with release 3 confirmed, started from a copy that
//     verifies, unrecorded complete copies pruned, and no staging folder, temporary file
//     or start folder left; an object cut by the kill is continued from the bytes the
//     kill left, with a range request.
// Each shard prints its figures: kills by phase and the state each kill left.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "install/settings.h"
#include "install/state.h"
#include "install/verify.h"
#include "manifest/layout.h"
#include "testing/chunk_index.h"
#include "testing/e2e_fixture.h"
#include "testing/fake_game.h"
#include "testing/installation_watch.h"
#include "testing/process_group.h"

#ifndef KBO_CRASH_SHARDS
#define KBO_CRASH_SHARDS 10
#endif
#ifndef KBO_CRASH_RUNS_PER_SHARD
#define KBO_CRASH_RUNS_PER_SHARD 10
#endif
// The name of the shards' instantiation, distinct for each build of this file.
#ifndef KBO_CRASH_INSTANCE
#define KBO_CRASH_INSTANCE Shards
#endif

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t k_base_seed = 0x6b626f2d63726173;
constexpr auto k_run_limit = 120s;
// The exit code of a process ended by SIGKILL.
constexpr int k_killed = 128 + 9;

// The states an undisturbed update run leaves in state.json, in order.
enum class Stage { Old, HighestRaised, PendingRecorded, Confirmed };
constexpr const char* k_stage_names[] = {"old", "highest raised", "pending recorded", "confirmed"};

// Game data that changes with every release, in sizes that take several reads.
ReleaseBuilder release_of(const E2eInstallation& inst, uint64_t version) {
    ReleaseBuilder release = inst.game_release(version);
    const size_t sizes[] = {300'000, 2'000, 700'000};
    std::mt19937_64 bytes(version);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string blob(sizes[i], '\0');
        for (char& c : blob) c = static_cast<char>(bytes());
        release.file("assets/data/blob-" + std::to_string(i) + ".bin", blob);
    }
    return release;
}

// The installation before the update, kept as a snapshot, and the releases involved.
struct Scenario {
    E2eInstallation inst{FeedKind::Served};
    Installed v1, v2;
    ReleaseId r3;

    Scenario() {
        const auto [id1, nonce1] = inst.install_copy(release_of(inst, 1));
        const auto [id2, nonce2] = inst.install_copy(release_of(inst, 2));
        v1 = {id1, nonce1};
        v2 = {id2, nonce2};
        r3 = inst.publish(release_of(inst, 3));
        inst.init(id1);
        inst.write_state(state_json(id2, installed_json(id2, nonce2), installed_json(id1, nonce1)));
        inst.snapshot();
    }

    // Which of the states of an undisturbed run `state` is, if any.
    std::optional<Stage> stage_of(const State& state) const {
        if (state.rejected) return std::nullopt;
        if (state.highest == v2.id) {
            if (state.active == v2 && state.previous == v1 && !state.pending) return Stage::Old;
            return std::nullopt;
        }
        if (state.highest != r3) return std::nullopt;
        if (state.active == v2 && state.previous == v1) {
            if (!state.pending) return Stage::HighestRaised;
            if (state.pending->id == r3) return Stage::PendingRecorded;
            return std::nullopt;
        }
        if (state.active && state.active->id == r3 && state.previous == v2 && !state.pending) return Stage::Confirmed;
        return std::nullopt;
    }
};

// What an undisturbed run does: its feed requests, the changes in the installation's
// folders, and how long it takes.
struct Calibration {
    std::vector<std::string> requests;
    std::vector<std::string> changes;
    std::chrono::microseconds duration{0};
};

Calibration calibrate(Scenario& s) {
    Calibration c;
    s.inst.restore();
    s.inst.server().reset();
    InstallationWatch watch(s.inst.root());
    const auto started = std::chrono::steady_clock::now();
    GroupProcess launcher = s.inst.start();
    const auto code = launcher.wait_for(k_run_limit);
    c.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    c.changes = watch.stop();
    c.requests = s.inst.server().request_paths();
    EXPECT_EQ(code, 0) << s.inst.log();
    return c;
}

struct KillPoint {
    enum class Kind { Request, MidBody, Change, Timed } kind = Kind::Timed;
    size_t number = 0;                 // Request, MidBody: the request; Change: the change
    size_t prefix = 0;                 // MidBody: body bytes sent before the kill
    std::chrono::microseconds delay{0};  // Change: after the change; Timed: after the start
};

// The object number ("object 2 of 4") of request `number`, counted among object requests.
std::string object_of(const std::vector<std::string>& requests, size_t number) {
    size_t k = 0, n = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].rfind("objects/", 0) != 0) continue;
        ++n;
        if (i + 1 <= number) k = n;
    }
    return "object " + std::to_string(k) + " of " + std::to_string(n);
}

// A short name for the moment of change `number` (counted from 1) of `changes`.
std::string phase_of_change(const std::vector<std::string>& changes, size_t number) {
    const std::string& change = changes[number - 1];
    auto starts = [&](std::string_view prefix) { return change.rfind(prefix, 0) == 0; };
    // The file a temporary file becomes: the next rename target in the same folder.
    auto saved_file = [&](std::string_view folder) -> std::string {
        for (size_t i = number; i < changes.size(); ++i) {
            const std::string& later = changes[i];
            if (later.size() > 11 && later.rfind(folder, 0) == 0 && later.ends_with(" renamed to") &&
                later.find('/', folder.size()) == std::string::npos)
                return later.substr(folder.size(), later.size() - folder.size() - 11);
        }
        return "?";
    };
    auto state_save = [&](size_t upto) {
        size_t saves = 1;
        for (size_t i = 0; i + 1 < upto; ++i) saves += changes[i] == "state.json renamed to";
        return "state.json save " + std::to_string(saves);
    };
    if (starts(".tmp-* created") || starts(".tmp-* renamed from")) {
        const std::string file = saved_file("");
        const std::string step = starts(".tmp-* created") ? "temporary file created" : "rename";
        if (file == "state.json") return state_save(number) + ": " + step;
        return file + " reset: " + step;
    }
    if (change == "state.json renamed to") return state_save(number) + ": renamed";
    if (change == "launcher.log renamed to") return "launcher.log reset: renamed";
    if (starts(".start-*")) return "start folder " + change.substr(9);
    if (change == "versions/.stage-* created") return "staging folder created";
    if (change == "versions/.stage-* renamed from") return "staging rename";
    if (starts("versions/v") && change.ends_with(" renamed to")) return "staging rename: copy in place";
    if (starts("versions/.stage-*/")) {
        if (change.find(".tmp-*") != std::string::npos) return "staging: " + saved_file("versions/.stage-*/") + " written";
        return "staging: " + change.substr(18);
    }
    if (starts("versions/v") && change.ends_with(" removed")) return "pruning: " + change.substr(9);
    return change;
}

std::string phase_of(const KillPoint& point, const Calibration& c) {
    switch (point.kind) {
        case KillPoint::Kind::Request: {
            const std::string& path = c.requests[point.number - 1];
            if (path == "manifest.json") return "request: manifest";
            if (path.rfind("signatures/", 0) == 0) return "request: signature";
            return "request: " + object_of(c.requests, point.number) + " (earlier objects written)";
        }
        case KillPoint::Kind::MidBody:
            return "download: " + object_of(c.requests, point.number) + " mid-body";
        case KillPoint::Kind::Change:
            return "after change: " + phase_of_change(c.changes, point.number);
        case KillPoint::Kind::Timed: {
            const auto quarter = point.delay * 4 / std::max<int64_t>(1, c.duration.count());
            return "timed: quarter " + std::to_string(std::min<int64_t>(quarter.count(), 3) + 1) + " of a run";
        }
    }
    return "?";
}

KillPoint draw(std::mt19937_64& random, const Calibration& c, const Scenario& s) {
    std::vector<size_t> objects;
    for (size_t i = 0; i < c.requests.size(); ++i) {
        if (c.requests[i].rfind("objects/", 0) == 0) objects.push_back(i + 1);
    }
    auto uniform = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(random); };
    KillPoint point;
    const uint64_t kind = uniform(0, 9);
    if (kind < 3 && !c.requests.empty()) {
        point.kind = KillPoint::Kind::Request;
        point.number = uniform(1, c.requests.size());
    } else if (kind < 5 && !objects.empty()) {
        point.kind = KillPoint::Kind::MidBody;
        point.number = objects[uniform(0, objects.size() - 1)];
        const auto size = fs::file_size(s.inst.feed() / c.requests[point.number - 1]);
        point.prefix = uniform(0, size > 0 ? size - 1 : 0);
    } else if (kind < 8 && !c.changes.empty()) {
        // Half of these kills fall on the steps of an atomic replacement or a rename (a
        // temporary file created, renamed, its target in place), and half of all come at
        // once, so that some land between a step and the next.
        std::vector<size_t> replacing;
        for (size_t i = 0; i < c.changes.size(); ++i) {
            const std::string& change = c.changes[i];
            if (change.find(".tmp-*") != std::string::npos || change.find(" renamed ") != std::string::npos)
                replacing.push_back(i + 1);
        }
        point.kind = KillPoint::Kind::Change;
        point.number = !replacing.empty() && uniform(0, 1) == 0 ? replacing[uniform(0, replacing.size() - 1)]
                                                                : uniform(1, c.changes.size());
        point.delay = std::chrono::microseconds(uniform(0, 1) == 0 ? 0 : uniform(1, 2000));
    } else {
        point.kind = KillPoint::Kind::Timed;
        point.delay = std::chrono::microseconds(uniform(0, c.duration.count()));
    }
    return point;
}

// Kills `launcher`'s group once `delay` has passed, unless cancelled first.
class KillTimer {
public:
    KillTimer(const GroupProcess& launcher, std::chrono::microseconds delay)
        : m_thread([this, &launcher, delay] {
              std::unique_lock lock(m_mutex);
              if (!m_changed.wait_for(lock, delay, [&] { return m_cancelled; })) launcher.kill_group();
          }) {}
    ~KillTimer() {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_cancelled = false;
    std::thread m_thread;
};

// Names in the installation root that a run may leave.
bool is_expected_root_entry(const std::string& name) {
    static const std::vector<std::string> fixed = {"install.json", "state.json", "launch.lock",
                                                  "launcher.log", "versions",   "KeltoBrimleOskavane.exe"};
    return std::find(fixed.begin(), fixed.end(), name) != fixed.end() || name.rfind(".tmp-", 0) == 0 ||
           name.rfind(".start-", 0) == 0;
}

struct Leftovers {
    size_t staging = 0;     // versions/.stage-*
    size_t temporary = 0;   // .tmp-* in the root
    size_t start_dirs = 0;  // .start-* in the root
    size_t unrecorded_verified = 0;  // complete copies the state does not name
};

// Checks that everything the state names verifies and that nothing unexpected lies
// around; counts what was left.
Leftovers check_installation(const Installation& installation, const State& state) {
    Leftovers left;
    for (const auto& e : fs::directory_iterator(installation.root)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(is_expected_root_entry(name)) << name;
        left.temporary += name.rfind(".tmp-", 0) == 0;
        left.start_dirs += name.rfind(".start-", 0) == 0;
    }
    std::vector<std::string> named;
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (!*record) continue;
        named.push_back(version_dir_name(**record));
        const CheckTime check_time = record == &state.pending ? CheckTime::Apply : CheckTime::Skip;
        EXPECT_THAT(verify_version(installation, **record, check_time), IsOk()) << version_dir_name(**record);
    }
    for (const auto& e : fs::directory_iterator(versions_dir(installation))) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".stage-", 0) == 0) {
            ++left.staging;
            continue;
        }
        EXPECT_EQ(name[0], 'v') << name;
        if (std::find(named.begin(), named.end(), name) != named.end()) continue;
        // An unrecorded folder: complete copies are allowed (a kill between the rename and
        // the save), and the state does not name it, so nothing trusts it.
        auto manifest = read_version_manifest(installation, e.path());
        if (!manifest.ok()) continue;
        const std::string nonce = name.substr(name.find('-') + 1);
        if (verify_version(installation, Installed{manifest->id, nonce}, CheckTime::Skip).ok()) ++left.unrecorded_verified;
    }
    return left;
}

struct Figures {
    size_t runs = 0;
    size_t kills = 0;
    std::map<std::string, std::map<std::string, size_t>> by_phase;  // phase -> outcome -> count
};

void print(const Figures& f, uint64_t seed) {
    std::ostringstream out;
    out << "crash figures (seed " << seed << "): runs " << f.runs << ", kills " << f.kills << "\n";
    for (const auto& [phase, outcomes] : f.by_phase) {
        out << "  " << phase << ":";
        for (const auto& [outcome, count] : outcomes) out << " [" << outcome << "] " << count;
        out << "\n";
    }
    std::cout << out.str();
}

class Crash : public ::testing::TestWithParam<int> {};

TEST_P(Crash, KilledUpdateRunLeavesAConsistentInstallation) {
    become_subreaper();
    uint64_t seed = k_base_seed + static_cast<uint64_t>(GetParam()) * 0x9e3779b97f4a7c15ULL;
    if (const char* text = std::getenv("KBO_CRASH_SEED")) seed ^= std::stoull(text);
    std::mt19937_64 random(seed);

    Scenario s;
    const Calibration calibration = calibrate(s);
    ASSERT_GE(calibration.requests.size(), 6u);  // manifest, signature, four objects
    Figures figures;

    for (int run = 0; run < KBO_CRASH_RUNS_PER_SHARD; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed));
        const KillPoint point = draw(random, calibration, s);
        const std::string phase = phase_of(point, calibration);
        s.inst.restore();
        s.inst.server().reset();

        std::optional<int> code;
        bool group_gone = false;
        {
            InstallationWatch watch(s.inst.root());
            GroupProcess launcher = s.inst.start();
            std::optional<KillTimer> timer;
            switch (point.kind) {
                case KillPoint::Kind::Request:
                    s.inst.server().interrupt({point.number, std::nullopt, [&launcher] { launcher.kill_group(); }});
                    break;
                case KillPoint::Kind::MidBody:
                    s.inst.server().interrupt({point.number, point.prefix, [&launcher] { launcher.kill_group(); }});
                    break;
                case KillPoint::Kind::Change:
                    watch.act_at(point.number, point.delay, [&launcher] { launcher.kill_group(); });
                    break;
                case KillPoint::Kind::Timed:
                    timer.emplace(launcher, point.delay);
                    break;
            }
            code = launcher.wait_for(k_run_limit);
            timer.reset();
            (void)watch.stop();
            s.inst.server().reset();
            group_gone = launcher.reap_group();
        }
        ASSERT_TRUE(code.has_value()) << "the launcher did not end";
        EXPECT_TRUE(group_gone) << "a process of the killed launcher's group is still there";
        const bool killed = *code == k_killed;
        if (!killed) {
            EXPECT_EQ(*code, 0) << s.inst.log();
        }
        ++figures.runs;
        figures.kills += killed;

        // The state the kill left.
        const Installation installation = s.inst.installation();
        auto loaded = load_state(installation);
        ASSERT_THAT(loaded, IsOk()) << phase;
        const std::optional<Stage> stage = s.stage_of(*loaded);
        ASSERT_TRUE(stage.has_value()) << phase << ": " << read_file(s.inst.root() / "state.json");
        const Leftovers left = check_installation(installation, *loaded);
        std::string outcome = killed ? k_stage_names[static_cast<int>(*stage)] : "not reached";
        if (left.staging) outcome += ", staging left";
        if (left.unrecorded_verified) outcome += ", unrecorded copy left";
        if (left.temporary) outcome += ", temporary file left";
        if (left.start_dirs) outcome += ", start folder left";

        // Objects the kill cut, with the bytes it left of them.
        std::map<std::string, uint64_t> cut;
        for (const auto& staging : fs::directory_iterator(versions_dir(installation))) {
            if (!staging.path().filename().string().starts_with(".stage-")) continue;
            for (const auto& e : fs::directory_iterator(staging.path())) {
                const std::string name = e.path().filename().string();
                if (!name.starts_with(".partial-")) continue;
                const std::string object = "objects/" + name.substr(9);
                const uint64_t size = fs::file_size(e.path());
                if (size > 0 && size < fs::file_size(s.inst.feed() / object)) cut[object] = size;
            }
        }
        if (!cut.empty()) outcome += ", object cut";
        ++figures.by_phase[phase][outcome];

        // The next run, undisturbed, confirms release 3 from a copy that verifies.
        fs::remove_all(s.inst.records());
        s.inst.server().reset();
        const RunResult next = s.inst.run();
        EXPECT_EQ(next.code, 0) << phase << "\n" << next.log;
        auto after = load_state(installation);
        ASSERT_THAT(after, IsOk());
        EXPECT_EQ(s.stage_of(*after), Stage::Confirmed) << phase << "\n" << next.log;
        const Leftovers after_left = check_installation(installation, *after);
        EXPECT_EQ(after_left.unrecorded_verified, 0u) << "pruning left a complete unrecorded copy";
        EXPECT_EQ(after_left.staging, 0u) << phase;
        EXPECT_EQ(after_left.temporary, 0u) << phase;
        EXPECT_EQ(after_left.start_dirs, 0u) << phase;
        const auto paths = s.inst.server().request_paths();
        const auto ranges = s.inst.server().request_ranges();
        for (const auto& [object, size] : cut) {
            std::vector<std::string> asked;
            for (size_t i = 0; i < paths.size(); ++i) {
                if (paths[i] == object) asked.push_back(ranges[i]);
            }
            EXPECT_EQ(asked, std::vector<std::string>{"bytes=" + std::to_string(size) + "-"}) << phase << ": " << object;
        }
        const auto games = read_fake_game_runs(s.inst.records());
        ASSERT_EQ(games.size(), 1u) << next.log;
        ASSERT_TRUE(after->active.has_value());
        EXPECT_EQ(fs::path(games[0].program).parent_path(), version_dir(installation, *after->active));
    }
    print(figures, seed);
}

INSTANTIATE_TEST_SUITE_P(KBO_CRASH_INSTANCE, Crash, ::testing::Range(0, KBO_CRASH_SHARDS));

// An archive of release 2 that release 3 changes in three places, with release 3's chunk
// index on the feed: release 3's archive is assembled from release 2's and three ranges.
struct ChunkedScenario {
    E2eInstallation inst{FeedKind::Served};
    std::string new_pack;
    Installed v2;
    ReleaseId r3;

    ChunkedScenario() {
        std::vector<uint64_t> seeds(32);
        std::iota(seeds.begin(), seeds.end(), uint64_t{1});
        const std::string old_pack = pack_of(seeds);
        for (size_t i : {4, 15, 27}) seeds[i] += 100;
        new_pack = pack_of(seeds);
        const auto [id2, nonce2] = inst.install_copy(inst.game_release(2).file("assets/pack.bin", old_pack));
        v2 = {id2, nonce2};
        r3 = inst.publish(inst.game_release(3).file("assets/pack.bin", new_pack));
        write_chunk_index(inst.feed(), new_pack);
        inst.init(id2);
        inst.write_state(state_json(id2, installed_json(id2, nonce2)));
        inst.snapshot();
    }
    // A 2 MiB archive of 64 KiB incompressible assets.
    static std::string pack_of(const std::vector<uint64_t>& seeds) {
        std::string out;
        for (uint64_t seed : seeds) out += incompressible(64 * 1024, seed);
        return out;
    }
    std::string object() const { return feed_object_path(sha256_hex(new_pack)); }

    std::optional<Stage> stage_of(const State& state) const {
        if (state.rejected || state.previous.has_value() != (state.active && state.active->id == r3)) return std::nullopt;
        if (state.highest == v2.id) return state.active == v2 && !state.pending ? std::optional(Stage::Old) : std::nullopt;
        if (state.highest != r3) return std::nullopt;
        if (state.active == v2) {
            if (!state.pending) return Stage::HighestRaised;
            return state.pending->id == r3 ? std::optional(Stage::PendingRecorded) : std::nullopt;
        }
        if (state.active && state.active->id == r3 && state.previous == v2 && !state.pending) return Stage::Confirmed;
        return std::nullopt;
    }
};

// The ranges the requests for `object` asked for, in order.
std::vector<std::string> ranges_of(CountingFileServer& server, const std::string& object) {
    std::vector<std::string> asked;
    const auto paths = server.request_paths();
    const auto ranges = server.request_ranges();
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == object) asked.push_back(ranges[i]);
    }
    return asked;
}

// "bytes=a-b": a and b.
std::pair<uint64_t, uint64_t> span_of(const std::string& range) {
    const size_t dash = range.find('-');
    return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1))};
}

TEST(CrashDuringAssembly, KilledAssemblyIsContinuedFromItsPartialByTheNextRun) {
    become_subreaper();
    ChunkedScenario s;
    // An undisturbed run: its requests, and the ranges of the archive among them.
    s.inst.restore();
    s.inst.server().reset();
    {
        GroupProcess launcher = s.inst.start();
        ASSERT_EQ(launcher.wait_for(k_run_limit), 0) << s.inst.log();
    }
    const std::vector<std::string> requests = s.inst.server().request_paths();
    const std::vector<std::string> calibrated = ranges_of(s.inst.server(), s.object());
    ASSERT_EQ(calibrated.size(), 3u);
    for (const std::string& range : calibrated) ASSERT_TRUE(range.starts_with("bytes=")) << range;
    std::vector<size_t> range_requests, index_requests;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i] == s.object()) range_requests.push_back(i + 1);
        if (requests[i].starts_with("chunks/")) index_requests.push_back(i + 1);
    }
    // The index's head, then the records of the changed groups, the last of them after
    // the first ranges.
    ASSERT_GE(index_requests.size(), 2u);
    ASSERT_GT(index_requests.back(), range_requests.front());

    struct Kill {
        std::string name;
        size_t request;
        std::optional<size_t> prefix;  // the absolute offset in the archive the answer stops at
        bool at_a_range = true;        // the partial then ends where the next run's first range begins
    };
    std::vector<Kill> kills = {{"at the index's first request", index_requests.front(), std::nullopt, false},
                               {"at the index's last request", index_requests.back(), std::nullopt, false},
                               {"at the second range request", range_requests[1], std::nullopt}};
    for (size_t k = 0; k < calibrated.size(); ++k) {
        const auto [from, to] = span_of(calibrated[k]);
        kills.push_back({"in the middle of range " + std::to_string(k + 1), range_requests[k], (from + to) / 2});
    }
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.name);
        s.inst.restore();
        s.inst.server().reset();
        std::optional<int> code;
        {
            GroupProcess launcher = s.inst.start();
            s.inst.server().interrupt({kill.request, kill.prefix, [&launcher] { launcher.kill_group(); }});
            code = launcher.wait_for(k_run_limit);
            s.inst.server().reset();
            EXPECT_TRUE(launcher.reap_group()) << "a process of the killed launcher's group is still there";
        }
        ASSERT_EQ(code, k_killed) << s.inst.log();
        const Installation installation = s.inst.installation();
        auto loaded = load_state(installation);
        ASSERT_THAT(loaded, IsOk());
        ASSERT_TRUE(s.stage_of(*loaded).has_value()) << read_file(s.inst.root() / "state.json");
        (void)check_installation(installation, *loaded);
        // What the kill left of the archive: a prefix of release 3's.
        uint64_t kept = 0;
        for (const auto& staging : fs::directory_iterator(versions_dir(installation))) {
            const fs::path partial = staging.path() / (".partial-" + sha256_hex(s.new_pack));
            if (!staging.path().filename().string().starts_with(".stage-") || !fs::exists(partial)) continue;
            const std::string prefix = read_file(partial);
            EXPECT_TRUE(s.new_pack.compare(0, prefix.size(), prefix) == 0) << "the partial is no prefix of the archive";
            kept = prefix.size();
        }

        fs::remove_all(s.inst.records());
        const RunResult next = s.inst.run();
        EXPECT_EQ(next.code, 0) << next.log;
        auto after = load_state(installation);
        ASSERT_THAT(after, IsOk());
        EXPECT_EQ(s.stage_of(*after), Stage::Confirmed) << next.log;
        const Leftovers left = check_installation(installation, *after);
        EXPECT_EQ(left.staging, 0u);
        // The next run goes on from the partial: its ranges ask for nothing before it, and
        // for no byte the undisturbed run did not ask for.
        const std::vector<std::string> asked = ranges_of(s.inst.server(), s.object());
        ASSERT_FALSE(asked.empty());
        uint64_t calibrated_end = 0;
        for (const std::string& range : calibrated) calibrated_end = std::max(calibrated_end, span_of(range).second);
        for (const std::string& range : asked) {
            ASSERT_TRUE(range.starts_with("bytes=")) << range;
            const auto [from, to] = span_of(range);
            EXPECT_GE(from, kept) << range;
            EXPECT_LE(to, calibrated_end) << range;
        }
        if (kill.at_a_range && kept > 0 && kept <= calibrated_end) {
            EXPECT_EQ(span_of(asked[0]).first, kept) << asked[0];
        }
    }
}

}  // namespace
}  // namespace kbo::testing
