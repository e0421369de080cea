// A full disk and a disk that goes read-only, end to end. The installation of the update
// scenario (release 1 active, the feed offering release 2) lives on a small tmpfs that
// fills up at a chosen moment, or on the fault file system, which turns read-only the way
// the kernel remounts a file system after an error (a tmpfs cannot be remounted read-only
// while the launcher holds launch.lock open for writing). Each run ends with the launcher's
// own message and exit code, and the next run, with space back or the disk writable again,
// installs release 2 and starts it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "install/verify.h"
#include "testing/e2e_fixture.h"
#include "testing/fake_game.h"
#include "testing/fault_fs.h"
#include "testing/process_group.h"
#include "testing/update_scenario.h"

namespace kbo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_no_space = "No space left on device (os error 28)";

// Room for the installation twice over (the staged copy of release 2 is about the size of
// release 1's) and its log and records; the programs' sizes differ a lot between builds.
uint64_t disk_bytes_for(const FileTree& tree) {
    uint64_t bytes = 0;
    for (const auto& [path, entry] : tree.entries) bytes += entry.content.size();
    return 2 * bytes + (4ull << 20);
}

// A tmpfs of `bytes` mounted over `at` while the object lives.
class Tmpfs {
public:
    Tmpfs(fs::path at, uint64_t bytes) : m_at(std::move(at)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_mounted = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        EXPECT_TRUE(m_mounted) << "cannot mount a tmpfs on " << m_at << ": " << std::strerror(errno);
    }
    ~Tmpfs() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return m_mounted; }

    // Fills the disk with a file of its own until no more than `left` bytes are free.
    void fill(uint64_t left) {
        const fs::path filler = m_at / "filler.bin";
        std::ofstream out(filler, std::ios::binary | std::ios::app);
        const std::string block(1 << 16, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        out.close();
        if (left > 0) fs::resize_file(filler, fs::file_size(filler) > left ? fs::file_size(filler) - left : 0);
    }
    // Gives the space back.
    void empty() { fs::remove(m_at / "filler.bin"); }

private:
    fs::path m_at;
    bool m_mounted = false;
};

struct Ended {
    std::optional<int> code;
    std::string errors;  // standard error
};

// The installed launcher, headless, with its standard error in a file.
Ended run_launcher(Scenario& s) {
    const fs::path errors = s.scratch / "stderr.txt";
    GroupProcess launcher = GroupProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", (s.inst.root() / "KeltoBrimleOskavane.exe").string(), errors.string()},
        s.inst.work(), {{"KBO_HEADLESS", "1"}});
    Ended ended;
    ended.code = launcher.wait_for(120s);
    if (!ended.code) launcher.kill_group();
    EXPECT_TRUE(launcher.reap_group());
    ended.errors = read_file(errors);
    return ended;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line of `log` that starts with `prefix`, or none.
std::optional<std::string> line_starting(const std::string& log, std::string_view prefix) {
    for (const std::string& line : lines_of(log)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
}

// The next run on a healthy disk installs release 2 and starts it from its verified copy.
void expect_clean_next_run(Scenario& s) {
    fs::remove_all(s.inst.records());
    const Ended next = run_launcher(s);
    const std::string log = s.inst.log();
    EXPECT_EQ(next.code, 0) << log << next.errors;
    const Installation installation = s.inst.installation();
    auto state = load_state(installation);
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(s.stage_of(*state), Stage::Confirmed) << read_file(s.inst.root() / "state.json") << log;
    ASSERT_TRUE(state->active.has_value());
    EXPECT_THAT(verify_version(installation, *state->active, CheckTime::Skip), IsOk());
    const auto games = read_fake_game_runs(s.inst.records());
    ASSERT_EQ(games.size(), 1u) << log;
    EXPECT_EQ(fs::path(games[0].program).parent_path(), version_dir(installation, *state->active));
}

// When the disk fills, how much is left, and what the run must end with.
struct FullCase {
    const char* name;
    bool before_run;           // full from the start, or from the manifest request on
    uint64_t left;             // bytes left free
    std::optional<int> code;   // the run's exit code
    const char* line_prefix;   // the line that reports the failure (standard error or log)
    Stage left_stage;          // what state.json says afterwards
};

class FullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, EndsWithItsMessageAndRunsCleanlyOnceSpaceIsBack) {
    become_subreaper();
    const FullCase& c = GetParam();
    Scenario s;
    const FileTree tree = read_tree(s.inst.root());
    Tmpfs disk(s.inst.root(), disk_bytes_for(tree));
    ASSERT_TRUE(disk.mounted());
    write_tree(tree, s.inst.root());
    if (c.before_run) {
        disk.fill(c.left);
    } else {
        s.inst.server().interrupt({1, std::nullopt, [&] { disk.fill(c.left); }, true});
    }

    const Ended ended = run_launcher(s);
    const std::string log = s.inst.log();
    EXPECT_EQ(ended.code, c.code) << log << ended.errors;
    const auto line = line_starting(c.before_run ? ended.errors : log, c.line_prefix);
    ASSERT_TRUE(line.has_value()) << log << ended.errors;
    EXPECT_TRUE(line->ends_with(k_no_space)) << *line;
    auto state = load_state(s.inst.installation());
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(s.stage_of(*state), c.left_stage) << read_file(s.inst.root() / "state.json");

    disk.empty();
    s.inst.server().reset();
    expect_clean_next_run(s);
}

const FullCase k_full_cases[] = {
    // The log's reset is the first write of a run: its error report goes to standard error.
    {"LogReset", true, 0, 1, "Start fehlgeschlagen. ", Stage::Old},
    // The save of the newer release fails; the game cannot write its readiness file either.
    {"StateSave", false, 0, 3, "Update nicht übernommen: ", Stage::Old},
    // The copy of release 2 does not fit; release 1 starts.
    {"Staging", false, 200'000, 0, "Update nicht übernommen: ", Stage::HighestRaised},
};

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDisk, ::testing::ValuesIn(k_full_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk turns read-only when request `request` reaches the feed: 1 the manifest
// (before any save), 3 the first object (while a staged file is open for writing).
struct ReadOnlyCase {
    const char* name;
    size_t request;
};

class ReadOnlyDisk : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyDisk, EndsWithNoStartAndRunsCleanlyOnceWritable) {
    become_subreaper();
    Scenario s;
    const FileTree tree = read_tree(s.inst.root());
    std::unique_ptr<FaultFs> disk = FaultFs::mount(s.inst.root(), tree);
    ASSERT_NE(disk, nullptr);
    s.inst.server().interrupt({GetParam().request, std::nullopt, [&] { disk->set_read_only(true); }, true});

    const Ended ended = run_launcher(s);
    const std::string log = s.inst.log();
    // Nothing can be written any more: not the update's failure, not a start folder. Every
    // start fails, and the lines that would say so cannot reach the log.
    EXPECT_EQ(ended.code, 3) << log << ended.errors;
    EXPECT_EQ(lines_of(log).back(), "Signierter Launcher v1 prüft auf Updates.") << log;
    auto state = load_state(s.inst.installation());
    ASSERT_THAT(state, IsOk());
    const Stage expected = GetParam().request == 1 ? Stage::Old : Stage::HighestRaised;
    EXPECT_EQ(s.stage_of(*state), expected) << read_file(s.inst.root() / "state.json");

    disk->set_read_only(false);
    s.inst.server().reset();
    expect_clean_next_run(s);
    disk->unmount();
}

INSTANTIATE_TEST_SUITE_P(FaultFs, ReadOnlyDisk,
                         ::testing::Values(ReadOnlyCase{"BeforeAnySave", 1}, ReadOnlyCase{"DuringStaging", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kbo::testing
