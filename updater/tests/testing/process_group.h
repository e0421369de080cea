#pragma once
// A program started by a test in a process group of its own, so that the test can end
// it together with every process it started (a launcher, its version launcher and the
// game) and then make sure that none of them is left.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kbo::testing {

namespace fs = std::filesystem;

// Makes the test process the reaper of its orphaned descendants, so that processes of a
// killed group become its children and can be waited for (see GroupProcess::reap_group).
void become_subreaper();

class GroupProcess;
// Waits up to `limit` until at least `count` of `processes` have ended; returns how many
// have ended.
size_t wait_for_ends(std::vector<GroupProcess>& processes, size_t count, std::chrono::milliseconds limit);

// How a started program's process differs from the test's own, for programs whose
// parent made choices of its own.
struct StartOptions {
    std::vector<int> ignored_signals;   // set to be ignored before the program starts
    bool stderr_unread = false;         // standard error is a pipe that nobody reads any more
};

class GroupProcess {
public:
    // Starts `program` with `args` in the working folder `cwd`, with the test's
    // environment plus the variables of `env`, as the leader of a new process group.
    // Fails the test (and returns an object that has ended) when it cannot be started.
    static GroupProcess start(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              const StartOptions& options = {});

    GroupProcess(GroupProcess&& other) noexcept;
    GroupProcess& operator=(GroupProcess&&) = delete;
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;
    // Kills and reaps whatever is left of the group.
    ~GroupProcess();

    int pid() const { return m_pid; }
    // Sends SIGKILL to every process of the group. Safe to call from any thread, also
    // after the group is gone.
    void kill_group() const;
    // Waits up to `limit` for the leader to end; its exit code (128 + N for signal N), or
    // none when it is still running.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // The exit code once the leader has been waited for.
    std::optional<int> exit_code() const { return m_exit_code; }
    // After the leader ended: waits for every other process of the group that was handed
    // to this reaper, and tells whether the group is empty now.
    bool reap_group();

private:
    friend size_t wait_for_ends(std::vector<GroupProcess>&, size_t, std::chrono::milliseconds);
    GroupProcess(int pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    int m_pid = -1;
    int m_pidfd = -1;
    std::optional<int> m_exit_code;
};


}  // namespace kbo::testing
