#include "process/child.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/env.h"
#include "files/safe_files.h"
#include "platform/fs.h"
#include "testing/fake_game.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using namespace std::chrono_literals;
using platform::NativeString;
using testing::fake_game_arg;
using testing::fake_game_path;
using testing::TempDir;

#ifdef _WIN32
// Whether the process is still alive: its process object exists and is not signalled.
bool is_running(int64_t pid) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

// Whether the process has ended (Windows keeps no zombies to reap).
bool is_gone(int64_t pid) { return !is_running(pid); }

// The OS codes of the failures these tests provoke.
constexpr int k_missing = ERROR_FILE_NOT_FOUND;
constexpr int k_not_a_folder = ERROR_DIRECTORY;
constexpr int k_link_to_folder = ERROR_CANT_ACCESS_FILE;
constexpr int k_invalid = ERROR_INVALID_PARAMETER;
constexpr int k_not_a_program = ERROR_BAD_EXE_FORMAT;
// Windows refuses to start a folder as access denied; wine says the handle is invalid.
const int k_folder_as_program = testing::running_under_wine() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
#else
// Whether the process is still alive: it exists and is not a zombie waiting to be reaped.
bool is_running(int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Whether the process has been reaped: no entry of it remains.
bool is_gone(int64_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

constexpr int k_missing = ENOENT;
constexpr int k_not_a_folder = ENOTDIR;
constexpr int k_link_to_folder = ENOTDIR;
constexpr int k_invalid = EINVAL;
constexpr int k_not_a_program = EACCES;
constexpr int k_folder_as_program = EACCES;
#endif

std::vector<NativeString> native(const std::vector<std::string>& args) {
    std::vector<NativeString> out;
    for (const std::string& a : args) out.push_back(platform::utf8_to_native(a));
    return out;
}

std::string utf8(const NativeString& text) { return platform::native_to_utf8(text).value_or("<not valid Unicode>"); }

// A start folder with its readiness path, and a fake game that reports into it.
class ChildTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(start_dir); }

    // The fake game with `game_args`, told to report into `ready_path`; a failed start
    // ends the test (GoogleTest reports the exception).
    Child start(std::vector<std::string> game_args) {
        auto child = start_hidden(fake_game_path(), native(game_args), {EnvChange::set("KBO_READY", ready_path.native())});
        if (!child.ok()) throw std::runtime_error("the fake game did not start: " + child.error().render());
        return std::move(child).value();
    }

    // Ends a child the test left running and checks it is reaped afterwards.
    static void end(Child& child) {
        terminate(child);
        EXPECT_THAT(wait_child(child), IsOk());
        EXPECT_TRUE(is_gone(child.id()));
    }

    TempDir tmp;
    fs::path start_dir = tmp / ".start-0123456789abcdef0123456789abcdef";
    fs::path ready_path = start_dir / "ready";
};

TEST(IsReady, OnlyExactlyTheFiveBytesInARegularFileCount) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: not written
        bool ready;
    };
    const Case cases[] = {
        {"exact", "ready", true},
        {"empty", "", false},
        {"line feed after", "ready\n", false},
        {"carriage return line feed after", "ready\r\n", false},
        {"capitals", "READY", false},
        {"byte order mark before", "\xEF\xBB\xBFready", false},
        {"shorter", "read", false},
        {"longer", "readyy", false},
        {"space before", " ready", false},
        {"large", std::string(1 << 20, 'r'), false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.content) testing::write_file(tmp / "ready", *c.content);
        EXPECT_EQ(is_ready(tmp / "ready"), c.ready);
    }
}

TEST(IsReady, ALinkOrFolderNeverCounts) {
    TempDir tmp;
    testing::write_file(tmp / "target", "ready");
    fs::create_directory(tmp / "folder");
    EXPECT_TRUE(is_ready(tmp / "target"));
    EXPECT_FALSE(is_ready(tmp / "folder"));
    KBO_LINK_OR_SKIP(tmp / "target", tmp / "link", testing::LinkTo::File);
    EXPECT_FALSE(is_ready(tmp / "link"));
}

TEST(WaitSlice, RoundsDownToMillisecondsBetweenOneAndTheLargestFiniteWait) {
    struct Case {
        std::chrono::nanoseconds remaining;
        uint32_t ms;
    };
    const Case cases[] = {
        {0ns, 1},
        {1ns, 1},
        {999'999ns, 1},
        {1ms, 1},
        {1'999'999ns, 1},
        {2ms, 2},
        {90s, 90'000},
        {std::chrono::milliseconds(0xFFFFFFFDLL), 0xFFFFFFFD},
        {std::chrono::milliseconds(0xFFFFFFFELL), 0xFFFFFFFE},
        {std::chrono::milliseconds(0xFFFFFFFFLL), 0xFFFFFFFE},
        {std::chrono::nanoseconds::max(), 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining.count());
        EXPECT_EQ(wait_slice_ms(c.remaining), c.ms);
    }
}

TEST_F(ChildTest, AFileReadyBeforeTheWaitIsConfirmedWithoutAnyChange) {
    testing::write_file(ready_path, "ready");
    Child child = start({fake_game_arg("ready", "never"), fake_game_arg("stay_ms", "forever")});
    // Nothing changes in the folder any more: only the test before the first wait can
    // confirm, long before the limit.
    auto confirmed = wait_ready(child, ready_path, 60s);
    ASSERT_THAT(confirmed, IsOk());
    EXPECT_TRUE(*confirmed);
    EXPECT_TRUE(is_running(child.id()));
    end(child);
}

TEST_F(ChildTest, TheWaiterWakesOnTheFileChangeWhileTheChildKeepsRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> game_args;
    };
    const Case cases[] = {
        {"written after a delay", {fake_game_arg("ready_delay_ms", "100")}},
        {"created empty, filled later", {fake_game_arg("ready_delay_ms", "50"), fake_game_arg("ready_empty_first_ms", "150")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ready_path);
        std::vector<std::string> args = c.game_args;
        args.push_back(fake_game_arg("stay_ms", "forever"));
        Child child = start(args);
        // The child never ends by itself and the limit is far away: returning with the
        // confirmation at all means the folder change woke the wait.
        auto confirmed = wait_ready(child, ready_path, 60s);
        ASSERT_THAT(confirmed, IsOk());
        EXPECT_TRUE(*confirmed);
        EXPECT_TRUE(is_running(child.id()));
        end(child);
    }
}

TEST_F(ChildTest, AChildThatWritesTheFileAndEndsIsConfirmedAndKeepsItsCode) {
    Child child = start({fake_game_arg("exit_code", "5")});
    auto confirmed = wait_ready(child, ready_path, 60s);
    ASSERT_THAT(confirmed, IsOk());
    EXPECT_TRUE(*confirmed);
    auto code = wait_child(child);
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 5u);
    EXPECT_TRUE(is_gone(child.id()));
}

TEST_F(ChildTest, AChildThatEndsWithoutTheFileIsNotConfirmedAndNotTerminated) {
    struct Case {
        const char* name;
        std::vector<std::string> game_args;
        uint32_t code;
    };
    const Case cases[] = {
        {"quits with 0", {fake_game_arg("ready", "never")}, 0},
        {"fails with 3", {fake_game_arg("ready", "never"), fake_game_arg("exit_code", "3")}, 3},
        {"writes capitals, ends with 0", {fake_game_arg("ready_content", "READY")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ready_path);
        Child child = start(c.game_args);
        auto confirmed = wait_ready(child, ready_path, 60s);
        ASSERT_THAT(confirmed, IsOk());
        EXPECT_FALSE(*confirmed);
        // A terminated child would report 128 + SIGKILL (1 on Windows).
        auto code = wait_child(child);
        ASSERT_THAT(code, IsOk());
        EXPECT_EQ(*code, c.code);
        EXPECT_TRUE(is_gone(child.id()));
    }
}

TEST_F(ChildTest, ContentOtherThanReadyIsNeverConfirmedAndTheChildIsEndedAtTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> game_args;
    };
    const Case cases[] = {
        {"line feed after", {fake_game_arg("ready_content", "ready\n")}},
        {"capitals", {fake_game_arg("ready_content", "READY")}},
        {"byte order mark before", {fake_game_arg("ready_content", "\xEF\xBB\xBFready")}},
        {"longer", {fake_game_arg("ready_content", "ready ready")}},
        {"never written", {fake_game_arg("ready", "never")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ready_path);
        std::vector<std::string> args = c.game_args;
        args.push_back(fake_game_arg("stay_ms", "forever"));
        Child child = start(args);
        EXPECT_THAT(wait_ready(child, ready_path, 300ms), FailsWith(k_server_timeout));
        EXPECT_TRUE(is_gone(child.id()));
    }
}

TEST_F(ChildTest, AReadinessFolderThatCannotBeWatchedFailsBeforeWaiting) {
    struct Case {
        const char* name;
        fs::path folder;
        int os_code;
    };
    testing::write_file(tmp / "plain-file", "");
    std::vector<Case> cases = {
        {"missing", tmp / "missing", k_missing},
        {"a file", tmp / "plain-file", k_not_a_folder},
    };
    const bool linked = testing::make_link(start_dir, tmp / "link-to-folder", testing::LinkTo::Folder);
    if (linked) cases.push_back({"a link to a folder", tmp / "link-to-folder", k_link_to_folder});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = start({fake_game_arg("ready", "never"), fake_game_arg("stay_ms", "forever")});
        // The core wait reports the failure and leaves the child alone.
        auto outcome = wait_for(child, c.folder / "ready", 60s);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().os_code(), c.os_code);
        EXPECT_TRUE(is_running(child.id()));
        // wait_ready ends and reaps it and returns the same OS error.
        auto confirmed = wait_ready(child, c.folder / "ready", 60s);
        ASSERT_FALSE(confirmed.ok());
        EXPECT_EQ(confirmed.error().os_code(), c.os_code);
        EXPECT_TRUE(is_gone(child.id()));
    }
    if (!linked) GTEST_SKIP() << "the link case: " << testing::k_no_links;
}

TEST_F(ChildTest, ExitCodesArePassedOnAndASignalGivesOneHundredTwentyEightPlusItsNumber) {
    struct Case {
        const char* name;
        std::vector<std::string> game_args;
        uint32_t code;
    };
    const Case cases[] = {
        {"0", {fake_game_arg("exit_code", "0")}, 0},
        {"1", {fake_game_arg("exit_code", "1")}, 1},
        {"10", {fake_game_arg("exit_code", "10")}, 10},
        {"255", {fake_game_arg("exit_code", "255")}, 255},
#ifdef _WIN32
        // Windows exit codes are 32 bits wide; a crash reports its exception code.
        {"256", {fake_game_arg("exit_code", "256")}, 256},
        {"access violation", {fake_game_arg("exit_code", "3221225477")}, 0xC0000005u},
#else
        {"SIGTERM", {fake_game_arg("exit_signal", std::to_string(SIGTERM))}, 128 + SIGTERM},
        {"SIGKILL", {fake_game_arg("exit_signal", std::to_string(SIGKILL))}, 128 + SIGKILL},
        {"SIGINT", {fake_game_arg("exit_signal", std::to_string(SIGINT))}, 128 + SIGINT},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.game_args;
        args.push_back(fake_game_arg("ready", "never"));
        Child child = start(args);
        auto code = wait_exit(child, 60s);
        ASSERT_THAT(code, IsOk());
        EXPECT_EQ(*code, c.code);
        EXPECT_TRUE(is_gone(child.id()));
    }
}

TEST_F(ChildTest, APrepareRunBeyondItsLimitIsEndedAndReaped) {
    Child child = start({fake_game_arg("ready", "never"), fake_game_arg("stay_ms", "forever")});
    EXPECT_THAT(wait_exit(child, 200ms), FailsWith(k_update_timeout));
    EXPECT_TRUE(is_gone(child.id()));
}

TEST_F(ChildTest, AnEndedChildKeepsItsExitCodeAndIgnoresTermination) {
    Child child = start({fake_game_arg("ready", "never"), fake_game_arg("exit_code", "4")});
    auto first = wait_exit(child, 60s);
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(*first, 4u);
    terminate(child);
    auto again = wait_child(child);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, 4u);
    // Waiting once more finds the ended child at once and gives the same code.
    auto later = wait_exit(child, 60s);
    ASSERT_THAT(later, IsOk());
    EXPECT_EQ(*later, 4u);
}

// Starts a copy of the fake game under the game client's file name, configured by the
// file beside it, exactly as a version folder holds it.
TEST_F(ChildTest, ArgumentsReachTheChildUnchanged) {
    const fs::path game_dir = tmp / "version";
    const fs::path records = tmp / "records";
    fs::create_directory(game_dir);
    const fs::path program = game_dir / "kelto-brimle-oskavane.exe";
    fs::copy_file(fake_game_path(), program);
    testing::write_file(game_dir / "fake-game.conf",
                        "# recorded, then gone without a readiness file\nready=never\nextra_file=leftover\nrecord_dir=" +
                            testing::fake_game_value(records.string()) + "\n");
    // The quoting cases of Windows command lines: quotes, backslashes before a quote or
    // at the end, white space, and text beyond the BMP.
    std::vector<NativeString> args = native({
        "--smoke", "", "with space", "\"quoted\"", "it's", "back\\slash\\", "tab\there", "line\nfeed", "-", "=",
        "%PATH%", "$HOME", "\"", "\\\"", "a\\\\\"b", "ends with \\", "\\\\", "\"\"", "Gr\xc3\xb6\xc3\x9f""e \xe2\x9c\x93 \xf0\x9d\x84\x9e"});
#ifndef _WIN32
    args.push_back("\xff\xfe not UTF-8");
#endif
    auto child = start_hidden(program, args, {EnvChange::set("KBO_READY", ready_path.native())});
    ASSERT_THAT(child, IsOk());
    auto code = wait_exit(*child, 60s);
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 0u);

    const auto runs = testing::read_fake_game_runs(records);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, program.string());
    ASSERT_EQ(runs[0].args.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
#ifdef _WIN32
        EXPECT_EQ(runs[0].args[i], utf8(args[i])) << i;
#else
        EXPECT_EQ(runs[0].args[i], args[i]) << i;
#endif
    }
    EXPECT_EQ(testing::read_file(start_dir / "leftover"), "extra");
    EXPECT_FALSE(fs::exists(ready_path));
}

TEST_F(ChildTest, TheEnvironmentIsTheOwnWithTheChangesAppliedInOrder) {
    const auto own_path_native = platform::get_env("PATH");
    ASSERT_TRUE(own_path_native) << "the test needs an inherited variable; PATH is one";
    const std::optional<std::string> own_path = utf8(*own_path_native);
    struct Expect {
        const char* name;
        std::optional<std::string> value;
    };
    struct Case {
        const char* name;
        std::vector<EnvChange> changes;
        std::vector<Expect> expected;
    };
    const Case cases[] = {
        {"no changes: inherited as it is", {}, {{"PATH", *own_path}, {"KBO_A", std::nullopt}}},
        {"an inherited variable removed", {EnvChange::remove("PATH")}, {{"PATH", std::nullopt}}},
        {"an inherited variable replaced", {EnvChange::set("PATH", platform::utf8_to_native("/replaced"))}, {{"PATH", "/replaced"}}},
        {"later changes win",
         {EnvChange::set("KBO_A", platform::utf8_to_native("first")), EnvChange::set("KBO_A", platform::utf8_to_native("second")), EnvChange::set("KBO_B", platform::utf8_to_native("set")),
          EnvChange::remove("KBO_B"), EnvChange::remove("KBO_C"), EnvChange::set("KBO_C", platform::utf8_to_native("then set = with spaces")),
          EnvChange::set("KBO_EMPTY", NativeString()), EnvChange::remove("KBO_NEVER_SET")},
         {{"KBO_A", "second"},
          {"KBO_B", std::nullopt},
          {"KBO_C", "then set = with spaces"},
          {"KBO_EMPTY", ""},
          {"KBO_NEVER_SET", std::nullopt},
          {"PATH", *own_path}}},
        {"not a prefix match", {EnvChange::remove("PAT")}, {{"PATH", *own_path}}},
    };
    int run = 0;
    const fs::path records = tmp / "records";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start_hidden(fake_game_path(),
                                  native({fake_game_arg("ready", "never"), fake_game_arg("record_dir", records.string())}),
                                  c.changes);
        ASSERT_THAT(child, IsOk());
        auto code = wait_exit(*child, 60s);
        ASSERT_THAT(code, IsOk());
        EXPECT_EQ(*code, 0u);
        const auto runs = testing::read_fake_game_runs(records);
        ASSERT_EQ(runs.size(), static_cast<size_t>(++run));
        const auto& env = runs.back().env;
        for (const Expect& e : c.expected) {
            SCOPED_TRACE(e.name);
            const auto found = env.find(e.name);
            EXPECT_EQ(found == env.end() ? std::nullopt : std::optional<std::string>(found->second), e.value);
        }
    }
}

TEST_F(ChildTest, TheChildGetsNothingOnStandardInputAndNoneOfTheLaunchersDescriptors) {
    // Descriptors a launcher holds while it starts a child: a file, a change watch,
    // another child's process descriptor, and one a library opened without close-on-exec.
    // The launcher's own standard input is something readable; the child must not get it.
    testing::write_file(tmp / "own-stdin", "typed by someone");
#ifdef _WIN32
    ASSERT_NE(::_wfreopen((tmp / "own-stdin").c_str(), L"r", stdin), nullptr);
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdin))));
    struct RestoreStdin {
        ~RestoreStdin() { (void)::_wfreopen(L"NUL", L"r", stdin); }
    } restore_stdin;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> library_file(::_wfopen((tmp / "library").c_str(), L"w"), &std::fclose);
#else
    ASSERT_NE(std::freopen((tmp / "own-stdin").c_str(), "r", stdin), nullptr);
    struct RestoreStdin {
        ~RestoreStdin() { (void)std::freopen("/dev/null", "r", stdin); }
    } restore_stdin;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> library_file(std::fopen((tmp / "library").c_str(), "w"), &std::fclose);
#endif
    ASSERT_NE(library_file, nullptr);
    auto held_file = platform::open_or_create_rw(tmp / "held");
    ASSERT_THAT(held_file, IsOk());
    auto held_watch = platform::FolderWatch::open(tmp.path());
    ASSERT_THAT(held_watch, IsOk());
    Child other = start({fake_game_arg("ready", "never"), fake_game_arg("stay_ms", "forever")});

    const fs::path records = tmp / "records";
    auto child = start_hidden(fake_game_path(),
                              native({fake_game_arg("ready", "never"), fake_game_arg("record_dir", records.string())}), {});
    ASSERT_THAT(child, IsOk());
    auto code = wait_exit(*child, 60s);
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 0u);
    end(other);

    const auto runs = testing::read_fake_game_runs(records);
    ASSERT_EQ(runs.size(), 1u);
    auto cwd = platform::current_dir();
    ASSERT_THAT(cwd, IsOk());
    EXPECT_EQ(runs[0].cwd, cwd->string());
    const auto& fds = runs[0].descriptors;
    ASSERT_TRUE(fds.count(0));
    EXPECT_EQ(fds.at(0), testing::k_null_device_record);
    for (const auto& [fd, target] : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child: " << target;
}

#ifndef _WIN32
// A version launcher is started from the file it was verified from, whatever took its
// name since, and holds the run's lock while it runs, as its only other descriptor.
TEST_F(ChildTest, ABoundChildRunsTheFileItWasStartedFromAndHoldsTheLock) {
    const fs::path program = tmp / "KeltoBrimleOskavane.exe";
    fs::copy_file(fake_game_path(), program);
    auto image = platform::open_read_nofollow(program);
    ASSERT_THAT(image, IsOk());
    // Someone puts another program in its place after the check.
    fs::rename(program, tmp / "checked");
    testing::write_file(program, "#!/bin/sh\nexit 42\n");
    fs::permissions(program, fs::perms::owner_all);
    auto lock = acquire_instance_lock(tmp / "launch.lock");
    ASSERT_THAT(lock, IsOk());

    const fs::path records = tmp / "records";
    const fs::path let_go = tmp / "let-go";
    const RunTies ties{.shared_lock = &lock->file(), .image = &*image};
    auto child = start_hidden(program,
                              native({fake_game_arg("ready", "never"), fake_game_arg("record_dir", records.string()),
                                      fake_game_arg("stay_until", let_go.string())}),
                              {}, ties);
    ASSERT_THAT(child, IsOk());
    // Released here, the lock stays held by the child until it ends.
    lock->release();
    EXPECT_THAT(acquire_instance_lock(tmp / "launch.lock"),
                FailsStartingWith("Eine andere Instanz ist bereits aktiv."));
    testing::write_file(let_go, "");
    auto code = wait_exit(*child, 60s);
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 0u);
    EXPECT_THAT(acquire_instance_lock(tmp / "launch.lock"), IsOk());

    const auto runs = testing::read_fake_game_runs(records);
    ASSERT_EQ(runs.size(), 1u);
    const auto& fds = runs[0].descriptors;
    for (const auto& [fd, target] : fds) EXPECT_LE(fd, 4) << "descriptor " << fd << " reached the child: " << target;
    ASSERT_TRUE(fds.count(3) && fds.count(4));
    EXPECT_EQ(fds.at(3), (tmp / "checked").string());
    EXPECT_EQ(fds.at(4), (tmp / "launch.lock").string());

    // A script runs from its file too: its interpreter reads it through the descriptor.
    testing::write_file(tmp / "script", "#!/bin/sh\nexit 7\n");
    fs::permissions(tmp / "script", fs::perms::owner_all);
    auto script = platform::open_read_nofollow(tmp / "script");
    ASSERT_THAT(script, IsOk());
    fs::remove(tmp / "script");
    auto scripted = start_hidden(tmp / "script", {}, {}, RunTies{.image = &*script});
    ASSERT_THAT(scripted, IsOk());
    auto script_code = wait_exit(*scripted, 60s);
    ASSERT_THAT(script_code, IsOk());
    EXPECT_EQ(*script_code, 7u);
}

#endif

TEST(StartHidden, FailsWithTheOsErrorWhenTheProgramCannotRun) {
    TempDir tmp;
    testing::write_file(tmp / "not-executable", "#!/bin/sh\n");
    struct Case {
        const char* name;
        fs::path program;
        std::vector<NativeString> args;
        std::vector<EnvChange> env;
        int os_code;
    };
    const Case cases[] = {
        {"missing program", tmp / "missing", {}, {}, k_missing},
        {"not a program", tmp / "not-executable", {}, {}, k_not_a_program},
        {"a folder", tmp.path(), {}, {}, k_folder_as_program},
        {"argument with a NUL byte", fake_game_path(), native({std::string("a\0b", 3)}), {}, k_invalid},
        {"variable name with '='", fake_game_path(), {}, {EnvChange::set("KBO_A=B", platform::utf8_to_native("x"))}, k_invalid},
        {"empty variable name", fake_game_path(), {}, {EnvChange::remove("")}, k_invalid},
        {"value with a NUL byte", fake_game_path(), {}, {EnvChange::set("KBO_A", native({std::string("a\0b", 3)})[0])}, k_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start_hidden(c.program, c.args, c.env);
        ASSERT_FALSE(child.ok());
        EXPECT_EQ(child.error().os_code(), c.os_code);
    }
}

}  // namespace
}  // namespace kbo
