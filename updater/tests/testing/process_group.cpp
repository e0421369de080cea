#include "testing/process_group.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

extern char** environ;

namespace kbo::testing {

namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The test's environment with `changes` set, as "name=value" strings.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ADD_FAILURE() << "cannot become a subreaper: " << std::strerror(errno);
}

namespace {

// fork and exec, for what posix_spawn cannot do: start a program with a signal ignored.
// Between the two the child calls only async-signal-safe functions.
pid_t fork_exec(const fs::path& program, char* const* argv, char* const* envp, const fs::path& cwd,
                const StartOptions& options, int stderr_fd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : options.ignored_signals) (void)::sigaction(sig, &ignore, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) ::_exit(127);
    if (stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0) ::_exit(127);
    if (::setpgid(0, 0) != 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
}

}  // namespace

GroupProcess GroupProcess::start(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 const StartOptions& options) {
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto failed = [&](int error) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        GroupProcess none(-1, -1);
        none.m_exit_code = -1;
        return none;
    };
    pid_t pid = -1;
    if (!options.ignored_signals.empty() || options.stderr_unread) {
        // The reading end is closed before the program starts, so its first write to
        // standard error meets a pipe without a reader.
        int pipe_fds[2] = {-1, -1};
        if (options.stderr_unread) {
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(errno);
            ::close(pipe_fds[0]);
        }
        pid = fork_exec(program, argv.data(), envp.data(), cwd, options, pipe_fds[1]);
        const int fork_error = errno;
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
        if (pid < 0) return failed(fork_error);
        // Also here, so that the group exists before this returns (the child may not
        // have got that far yet); after its exec the call fails and changes nothing.
        (void)::setpgid(pid, pid);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
        if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (rc != 0) return failed(rc);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return GroupProcess(pid, pidfd);
}

GroupProcess::GroupProcess(GroupProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_exit_code(std::exchange(other.m_exit_code, std::nullopt)) {}

GroupProcess::~GroupProcess() {
    if (m_pid > 0) {
        kill_group();
        if (!m_exit_code) (void)wait_for(std::chrono::seconds(10));
        (void)reap_group();
    }
    if (m_pidfd >= 0) ::close(m_pidfd);
}

void GroupProcess::kill_group() const {
    if (m_pid > 0) (void)::kill(-m_pid, SIGKILL);
}

std::optional<int> GroupProcess::wait_for(std::chrono::milliseconds limit) {
    if (m_exit_code || m_pid <= 0) return m_exit_code;
    pollfd p{m_pidfd, POLLIN, 0};
    const auto deadline = deadline_after(limit);
    for (;;) {
        const int n = ::poll(&p, 1, ms_until(deadline));
        if (n > 0) break;
        if (n == 0) return std::nullopt;
        if (errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            return std::nullopt;
        }
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return std::nullopt;
        }
    }
    m_exit_code = exit_code_of(status);
    return m_exit_code;
}

bool GroupProcess::reap_group() {
    if (m_pid <= 0) return true;
    // Every process of the group that lost its parent was handed to this process (the
    // subreaper); waiting for the group until none is left proves that none runs on.
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-m_pid, &status, 0);
        if (reaped == m_pid && !m_exit_code) m_exit_code = exit_code_of(status);
        if (reaped > 0) continue;
        if (errno == EINTR) continue;
        break;
    }
    return ::kill(-m_pid, 0) != 0 && errno == ESRCH;
}

size_t wait_for_ends(std::vector<GroupProcess>& processes, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = deadline_after(limit);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<GroupProcess*> running;
        size_t ended = 0;
        for (auto& p : processes) {
            if (p.exit_code()) {
                ++ended;
            } else {
                fds.push_back(pollfd{p.m_pidfd, POLLIN, 0});
                running.push_back(&p);
            }
        }
        if (ended >= count || running.empty()) return ended;
        const int n = ::poll(fds.data(), fds.size(), ms_until(deadline));
        if (n == 0) return ended;
        if (n < 0 && errno != EINTR) return ended;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) (void)running[i]->wait_for(std::chrono::milliseconds(0));
        }
    }
}

}  // namespace kbo::testing
