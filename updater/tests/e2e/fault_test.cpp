// Disk faults and power cuts during an update run. An installation with release 1 active
// meets a feed that offers release 2 (a changed program, changed and unchanged game data);
// the installed launcher runs on the fault file system (testing/fault_fs.h), which
//   - fails call N of one kind (open, create, write, fsync, folder fsync, rename, unlink,
//     mkdir, read) with EIO or ENOSPC, for the calls an undisturbed run makes; or
//   - cuts the power after disk-changing call N: only what was synced survives.
// After each, on the tree that is left (the live one, or what survived the cut):
//   - state.json loads and is the old state or one the update and the start lead to;
//   - every copy the state names verifies, so the game can start from it;
//   - the fault run reported its error (exit code 1 with the error report ending in the
//     disk's error, code 3 when no start was confirmed, code 2 for a fault on the lock
//     file), died because the system could not load a program whose pages failed to read,
//     or went on as it should (exit 0, the game confirmed from the active copy, which
//     verifies);
// and the next run, on a healthy disk, starts the game from the state's active copy, which
// verifies: release 2, or release 1 when the fault turned release 2 down at its start.
// Each test prints its figures: points tried, faults that were reached, outcomes.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "install/settings.h"
#include "install/state.h"
#include "install/verify.h"
#include "testing/e2e_fixture.h"
#include "testing/fake_game.h"
#include "testing/fault_fs.h"
#include "testing/installation_watch.h"
#include "testing/process_group.h"
#include "testing/update_scenario.h"

// How many points of each kind the run tries: all of them, or this many spread evenly
// over the run (the first and the last among them).
#ifndef KBO_FAULT_POINTS
#define KBO_FAULT_POINTS 10
#endif
// In how many steps the disk-full run goes from no room to the room a run needs.
#ifndef KBO_FAULT_FILL_STEPS
#define KBO_FAULT_FILL_STEPS 10
#endif
// 1: a power cut after every disk-changing call; 0: one right after each call that made
// something durable (between two of those a cut leaves the same tree), and after the last.
#ifndef KBO_FAULT_EVERY_CHANGE
#define KBO_FAULT_EVERY_CHANGE 0
#endif
// Of the power cuts chosen above, every this many.
#ifndef KBO_FAULT_CUT_STRIDE
#define KBO_FAULT_CUT_STRIDE 1
#endif
#ifndef KBO_FAULT_INSTANCE
#define KBO_FAULT_INSTANCE Sampled
#endif

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto k_run_limit = 120s;
constexpr int k_killed = 128 + 9;
// A program whose own pages could not be read dies of one of these signals.
constexpr int k_bus_error = 128 + 7;
constexpr int k_segmentation_fault = 128 + 11;
constexpr int k_not_started = 126;    // the shell could not start the installed launcher

// What one launcher run on the fault file system did.
struct FaultRun {
    std::optional<int> code;
    std::string errors;  // its standard error
    std::optional<FaultHit> hit;
    int error = 0;  // the errno of the armed fault
    bool cut = false;
    FileTree tree;  // what is left: the live tree, or what survived the cut
    uint64_t changes = 0;
    std::map<FaultKind, uint64_t> calls;
    std::vector<uint64_t> syncs;
};

// What to do to the run.
struct Plan {
    std::optional<Fault> fault;
    std::optional<uint64_t> cut_after;
    std::optional<uint64_t> room;  // bytes the files may grow by in all before the disk is full
};

// A program whose pages fail to read must die of the signal as it does in a plain build;
// a sanitizer build would catch the signal, report it and exit with 1. For the same
// reason the leak check at exit stays off here: it reads every mapped page, the
// program's own among them, and a page the faulty disk fails to give ends that check with
// a fatal error and exit code 1 after the run itself was over. The other runs of the
// suite check for leaks.
std::vector<std::pair<std::string, std::string>> launcher_environment() {
    std::string sanitizer = "handle_segv=0:handle_sigbus=0:detect_leaks=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0')
        sanitizer = std::string(given) + ":" + sanitizer;
    return {{"KBO_HEADLESS", "1"}, {"ASAN_OPTIONS", sanitizer}};
}

FaultRun run_on_fault_fs(Scenario& s, const Plan& plan) {
    FaultRun run;
    s.inst.restore();
    s.inst.server().reset();
    const FileTree start = read_tree(s.inst.root());
    const fs::path errors = s.scratch / "stderr.txt";
    {
        std::unique_ptr<FaultFs> disk = FaultFs::mount(s.inst.root(), start);
        if (!disk) return run;
        // The cut comes on the serving thread: it ends the launcher's process group, once
        // that has been started.
        std::atomic<int> group{0};
        if (plan.fault) disk->fail(*plan.fault);
        if (plan.room) disk->set_capacity(disk->used_bytes() + *plan.room);
        if (plan.cut_after) {
            disk->cut_power_after(*plan.cut_after, [&group] {
                if (const int g = group.load(); g > 0) ::kill(-g, SIGKILL);
            });
        }
        // Through a shell that makes the file its standard error and then becomes the
        // launcher, so the launcher is the group's leader.
        std::optional<GroupProcess> launcher;
        launcher.emplace(GroupProcess::start("/bin/sh",
                                             {"-c", "exec \"$0\" 2>\"$1\"",
                                              (s.inst.root() / "KeltoBrimleOskavane.exe").string(), errors.string()},
                                             s.inst.work(), launcher_environment()));
        group.store(launcher->pid());
        // A cut that came before the group was known.
        if (disk->power_was_cut()) launcher->kill_group();
        run.code = launcher->wait_for(k_run_limit);
        if (!run.code) launcher->kill_group();
        EXPECT_TRUE(launcher->reap_group()) << "a process of the launcher's group is still there";
        launcher.reset();
        s.inst.server().reset();
        run.hit = disk->fault_hit();
        run.error = plan.fault ? plan.fault->error : plan.room ? ENOSPC : 0;
        run.cut = disk->power_was_cut();
        run.tree = run.cut ? disk->surviving_tree() : disk->live_tree();
        run.changes = disk->changes();
        for (FaultKind kind : k_fault_kinds) run.calls[kind] = disk->calls(kind);
        run.syncs = disk->sync_points();
        disk->unmount();
    }
    run.errors = read_file(errors);
    write_tree(run.tree, s.inst.root());
    return run;
}

std::string os_error_text(int error) { return "(os error " + std::to_string(error) + ")"; }

std::string log_of(const FileTree& tree) {
    auto it = tree.entries.find("launcher.log");
    return it == tree.entries.end() ? std::string() : it->second.content;
}

// The checks on what a fault or a cut left and on the next, healthy run. Returns the
// stage that state.json was left in, for the figures.
std::optional<Stage> check_left_and_next(Scenario& s, const FaultRun& run, const std::string& what) {
    SCOPED_TRACE(what);
    const Installation installation = s.inst.installation();
    auto loaded = load_state(installation);
    EXPECT_THAT(loaded, IsOk()) << log_of(run.tree);
    if (!loaded.ok()) return std::nullopt;
    const std::optional<Stage> stage = s.stage_of(*loaded);
    EXPECT_TRUE(stage.has_value()) << read_file(s.inst.root() / "state.json");
    std::set<fs::path> verified;
    for (const auto* record : {&loaded->pending, &loaded->active, &loaded->previous}) {
        if (!*record) continue;
        const CheckTime check_time = record == &loaded->pending ? CheckTime::Apply : CheckTime::Skip;
        auto checked = verify_version(installation, **record, check_time);
        EXPECT_THAT(checked, IsOk()) << "a copy the state names: " << version_dir_name(**record) << "\n"
                                     << log_of(run.tree);
        if (checked.ok()) verified.insert(version_dir(installation, **record));
    }

    // The fault run itself. Every game it started came from a version folder.
    const auto games = read_fake_game_runs(s.inst.records());
    for (const auto& game : games) {
        const fs::path folder = fs::path(game.program).parent_path();
        EXPECT_EQ(folder.parent_path(), versions_dir(installation)) << game.program;
        EXPECT_EQ(folder.filename().string().rfind("v", 0), 0u) << game.program;
    }
    if (run.cut) {
        EXPECT_EQ(run.code, k_killed);
    } else {
        EXPECT_TRUE(run.code.has_value()) << "the launcher did not end";
        const int code = run.code.value_or(-1);
        const std::string log = log_of(run.tree);
        switch (code) {
            case 0:
                // A failed flush is never passed over: whatever it concerned, the run logged
                // it and went on.
                if (run.hit && (run.hit->kind == FaultKind::Fsync || run.hit->kind == FaultKind::FsyncDir)) {
                    EXPECT_NE(log.find(os_error_text(run.error)), std::string::npos) << "a failed flush not reported\n"
                                                                                      << log;
                }
                // The error, if any, was one that the run logs and goes on from; the game
                // that was confirmed last is the state's active copy, which verifies. (A
                // fault may keep the fake game from recording its run: then none is seen.)
                EXPECT_TRUE(games.empty() || loaded->active.has_value());
                if (!games.empty() && loaded->active) {
                    const fs::path active = version_dir(installation, *loaded->active);
                    EXPECT_EQ(fs::path(games.back().program).parent_path(), active) << log;
                    EXPECT_TRUE(verified.count(active)) << log;
                }
                break;
            case 1:
                // The error report, ending with the error the disk gave.
                EXPECT_NE(run.errors.find("Start fehlgeschlagen. "), std::string::npos) << run.errors;
                EXPECT_NE(run.errors.find(os_error_text(run.error)), std::string::npos) << run.errors;
                break;
            case 2:
                EXPECT_TRUE(run.hit && run.hit->path == "/launch.lock") << "lock refused without a fault on it";
                break;
            case 3:
                // Every start failed, or the play run's own code 3 (it saw no connection:
                // a failed read of the readiness file) passed on after the confirmation.
                // A full disk may refuse the log's own lines: a line cut short shows it.
                EXPECT_TRUE(log.find("Spielstart fehlgeschlagen.") != std::string::npos ||
                            log.find("Spiel beendet (Code 3).") != std::string::npos ||
                            (run.hit && run.hit->path == "/launcher.log") || (!log.empty() && log.back() != '\n'))
                    << log;
                break;
            case k_bus_error:
            case k_segmentation_fault:
                EXPECT_TRUE(run.hit && run.hit->kind == FaultKind::Read && run.hit->path.ends_with(".exe"))
                    << "a crash without a failed read of a program";
                break;
            case k_not_started:
                // The system could not load the installed launcher: it never ran.
                EXPECT_TRUE(run.hit && run.hit->path == "/KeltoBrimleOskavane.exe") << run.errors;
                break;
            default:
                ADD_FAILURE() << "exit code " << code << "\n" << run.errors << log;
        }
        if (code != 0) {
            EXPECT_TRUE(run.hit.has_value()) << "a failure without a fault: " << code << "\n" << log;
        }
    }

    // The next run on a healthy disk.
    fs::remove_all(s.inst.records());
    const RunResult next = s.inst.run();
    EXPECT_EQ(next.code, 0) << next.log;
    auto after = load_state(installation);
    EXPECT_THAT(after, IsOk());
    if (!after.ok()) return stage;
    const auto after_stage = s.stage_of(*after);
    EXPECT_TRUE(after_stage == Stage::Confirmed || after_stage == Stage::Replaced || after_stage == Stage::Rejected)
        << read_file(s.inst.root() / "state.json") << "\n" << next.log;
    const auto next_games = read_fake_game_runs(s.inst.records());
    EXPECT_EQ(next_games.size(), 1u) << next.log;
    if (after->active && next_games.size() == 1) {
        EXPECT_EQ(fs::path(next_games[0].program).parent_path(), version_dir(installation, *after->active));
        EXPECT_THAT(verify_version(installation, *after->active, CheckTime::Skip), IsOk());
    }
    return stage;
}

// The points to try among `count`: all, or KBO_FAULT_POINTS spread over them.
std::vector<uint64_t> points_of(uint64_t count) {
    std::vector<uint64_t> points;
    if (count <= KBO_FAULT_POINTS) {
        for (uint64_t n = 1; n <= count; ++n) points.push_back(n);
        return points;
    }
    for (uint64_t i = 0; i < KBO_FAULT_POINTS; ++i) points.push_back(1 + i * (count - 1) / (KBO_FAULT_POINTS - 1));
    return points;
}

std::string describe(const FaultHit& hit) {
    return std::string(fault_kind_name(hit.kind)) + " " + std::to_string(hit.call) + " on " +
           without_random_names(hit.path);
}

struct Figures {
    explicit Figures(std::string t) : title(std::move(t)) {}
    std::string title;
    size_t points = 0, reached = 0;
    std::map<std::string, size_t> outcomes;

    void add(const FaultRun& run, std::optional<Stage> stage) {
        ++points;
        std::string outcome = run.cut ? "cut" : run.code ? "exit " + std::to_string(*run.code) : "hung";
        if (!run.cut && !run.hit) {
            outcome = "not reached";
        } else {
            ++reached;
        }
        outcome += ", left " + std::string(stage ? k_stage_names[static_cast<int>(*stage)] : "?");
        // A run that went on without a word about the fault: which call it was.
        if (!run.cut && run.hit && run.code == 0 && log_of(run.tree).find(os_error_text(run.error)) == std::string::npos)
            outcome += ", not logged: " + std::string(fault_kind_name(run.hit->kind)) + " on " +
                       without_random_names(run.hit->path);
        ++outcomes[outcome];
    }

    void print() const {
        std::ostringstream out;
        out << "fault figures: " << title << ": points " << points << ", reached " << reached << "\n";
        for (const auto& [outcome, count] : outcomes) out << "  [" << outcome << "] " << count << "\n";
        std::cout << out.str();
    }
};

// An undisturbed run on the fault file system: the calls to take faults from, and the
// bytes it writes.
FaultRun calibrate(Scenario& s) {
    FaultRun run = run_on_fault_fs(s, {});
    EXPECT_EQ(run.code, 0) << log_of(run.tree) << run.errors;
    EXPECT_FALSE(run.hit.has_value());
    return run;
}

// The bytes an undisturbed run adds to the installation.
uint64_t bytes_added(const FaultRun& run, const FileTree& before) {
    uint64_t after = 0, start = 0;
    for (const auto& [path, entry] : run.tree.entries) after += entry.content.size();
    for (const auto& [path, entry] : before.entries) start += entry.content.size();
    return after > start ? after - start : 0;
}

struct FaultCase {
    FaultKind kind;
    int error;
};

class DiskFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DiskFault, EveryPointLeavesAStartableInstallation) {
    become_subreaper();
    const FaultCase param = GetParam();
    Scenario s;
    const FaultRun calibration = calibrate(s);
    ASSERT_FALSE(HasFailure());
    const uint64_t count = calibration.calls.at(param.kind);
    ASSERT_GT(count, 0u) << fault_kind_name(param.kind);
    Figures figures(std::string(fault_kind_name(param.kind)) + " failing with " + std::strerror(param.error) + " (" +
                    std::to_string(count) + " calls in a run)");
    for (uint64_t n : points_of(count)) {
        const FaultRun run = run_on_fault_fs(s, {Fault{param.kind, n, param.error}, std::nullopt, std::nullopt});
        const std::string what = std::string(fault_kind_name(param.kind)) + " " + std::to_string(n) + ": " +
                                 (run.hit ? describe(*run.hit) : "not reached");
        figures.add(run, check_left_and_next(s, run, what));
        if (HasFailure()) break;
    }
    figures.print();
}

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
    std::string name = fault_kind_name(info.param.kind);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + (info.param.error == EIO ? "_EIO" : "_ENOSPC");
}

std::vector<FaultCase> all_cases() {
    std::vector<FaultCase> cases;
    for (FaultKind kind : k_fault_kinds) {
        for (int error : {EIO, ENOSPC}) cases.push_back({kind, error});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(KBO_FAULT_INSTANCE, DiskFault, ::testing::ValuesIn(all_cases()), case_name);

// The disk fills up after a number of bytes, from none to more than the update adds, in
// KBO_FAULT_FILL_STEPS steps; it stays full for the rest of the run.
TEST(KBO_FAULT_INSTANCE, DiskFullAtEveryLevelLeavesAStartableInstallation) {
    become_subreaper();
    Scenario s;
    s.inst.restore();
    const FileTree before = read_tree(s.inst.root());
    const FaultRun calibration = calibrate(s);
    ASSERT_FALSE(HasFailure());
    const uint64_t added = bytes_added(calibration, before);
    ASSERT_GT(added, 0u);
    Figures figures("disk full after a number of bytes (" + std::to_string(added) + " bytes added by a run)");
    // Up to a little more than the run adds, so that the last levels let it through.
    const uint64_t most = added + 64 * 1024;
    const uint64_t steps = std::max<uint64_t>(2, KBO_FAULT_FILL_STEPS);
    for (uint64_t i = 0; i < steps; ++i) {
        const uint64_t room = i * most / (steps - 1);
        const FaultRun run = run_on_fault_fs(s, {std::nullopt, std::nullopt, room});
        figures.add(run, check_left_and_next(s, run, "disk full after " + std::to_string(room) + " bytes"));
        if (HasFailure()) break;
    }
    figures.print();
}

// Power cuts, in shards over the change points.
constexpr int k_cut_shards = 4;
class PowerCut : public ::testing::TestWithParam<int> {};

TEST_P(PowerCut, WhatSurvivesACutIsAStartableInstallation) {
    become_subreaper();
    Scenario s;
    const FaultRun calibration = calibrate(s);
    ASSERT_FALSE(HasFailure());
    std::vector<uint64_t> points;
    if (KBO_FAULT_EVERY_CHANGE) {
        for (uint64_t n = 1; n <= calibration.changes; ++n) points.push_back(n);
    } else {
        points = calibration.syncs;
        points.push_back(calibration.changes);
    }
    Figures figures("power cut, shard " + std::to_string(GetParam() + 1) + " of " + std::to_string(k_cut_shards) +
                    " (" + std::to_string(calibration.changes) + " disk-changing calls in a run, " +
                    std::to_string(calibration.syncs.size()) + " of them syncs)");
    const size_t step = static_cast<size_t>(k_cut_shards) * KBO_FAULT_CUT_STRIDE;
    for (size_t i = static_cast<size_t>(GetParam()) * KBO_FAULT_CUT_STRIDE; i < points.size(); i += step) {
        const FaultRun run = run_on_fault_fs(s, {std::nullopt, points[i], std::nullopt});
        figures.add(run, check_left_and_next(s, run, "power cut after change " + std::to_string(points[i])));
        if (HasFailure()) break;
    }
    figures.print();
}

INSTANTIATE_TEST_SUITE_P(KBO_FAULT_INSTANCE, PowerCut, ::testing::Range(0, k_cut_shards));

}  // namespace
}  // namespace kbo::testing
