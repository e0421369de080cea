#include "platform/bound_child.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "testing/testing.h"

namespace kbo::platform {
namespace {

std::vector<NativeString> shell(const std::string& script) { return {"-c", script}; }

// Ending a bound child ends what it started in its group, at once.
TEST(BoundChild, EndTakesTheWholeGroup) {
    testing::TempDir t;
    // The shell starts a sleeper and records its id before it waits for it.
    auto child = BoundChild::spawn("/bin/sh", shell("sleep 30 & echo $! > '" + (t / "pid").string() + "'; wait"));
    ASSERT_THAT(child, IsOk());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(t / "pid") || testing::read_file(t / "pid").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the shell never started its sleeper";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t sleeper = std::stoi(testing::read_file(t / "pid"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(child->end(), IsOk());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(child->process().known_exit_code(), 128u + SIGKILL);
    // The sleeper was the shell's child: once killed it is reaped by whoever adopted it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::kill(sleeper, 0) != 0 || testing::read_file("/proc/" + std::to_string(sleeper) + "/stat").find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST(BoundChild, ExitCodeAndStartFailures) {
    auto done = BoundChild::spawn("/bin/sh", shell("exit 7"));
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->wait_exit().value(), 7u);
    EXPECT_THAT(done->end(), IsOk());
    // exec's own error comes back, not a child that exits 127.
    EXPECT_THAT(BoundChild::spawn("/nonexistent/program", {}), FailsWith("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace kbo::platform
