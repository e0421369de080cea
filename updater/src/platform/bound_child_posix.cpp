#include "platform/bound_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/os_error.h"

extern char** environ;

namespace kbo::platform {

namespace {

// The groups a terminating signal must end. A handler may read these at any moment, so
// they are plain lock-free atomics; a slot holds a process group id or 0.
constexpr size_t k_group_slots = 16;
std::array<std::atomic<pid_t>, k_group_slots> g_groups{};

void end_groups_then_die(int signal_number) {
    for (auto& slot : g_groups) {
        const pid_t group = slot.load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal_number, &standard, nullptr);
    // Blocked while the handler runs; delivered, and fatal, once it returns.
    ::raise(signal_number);
}

// Everything up to the exec is async-signal-safe: the parent may have other threads.
[[noreturn]] void exec_child(char* const* argv, pid_t parent, int report) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    const int null_input = ::open("/dev/null", O_RDONLY);
    if (null_input < 0 || ::dup2(null_input, STDIN_FILENO) < 0) {
        const int code = errno;
        (void)::write(report, &code, sizeof code);
        ::_exit(127);
    }
    // Every descriptor but the three standard ones and the report pipe (close-on-exec).
    for (int fd = STDERR_FILENO + 1; fd < report; ++fd) ::close(fd);
    ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0);
    // A write to a closed pipe ends the child as it would end any program; the parent
    // ignores that signal for itself.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGPIPE, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    const int code = errno;
    (void)::write(report, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

Result<BoundChild> BoundChild::spawn(const std::filesystem::path& program, const std::vector<NativeString>& args) {
    std::vector<std::string> strings{program.native()};
    strings.insert(strings.end(), args.begin(), args.end());
    for (const std::string& s : strings)
        if (s.find('\0') != std::string::npos) return os_error(EINVAL);
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::atomic<pid_t>* slot = nullptr;
    for (auto& candidate : g_groups) {
        pid_t none = 0;
        // -1 reserves the slot until the child's id is known.
        if (candidate.compare_exchange_strong(none, -1)) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) return os_error(EAGAIN);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        slot->store(0);
        return last_os_error();
    }
    // No handler of this process runs in the child, and a signal that arrives before the
    // slot holds the child's group finds it after the mask is lifted.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(argv.data(), parent, report[1]);
    const int fork_error = errno;
    if (pid > 0) {
        // Also here, so that the group exists whichever of the two runs first.
        ::setpgid(pid, pid);
        slot->store(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        slot->store(0);
        return os_error(fork_error);
    }

    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    const long handle = got == 0 ? ::syscall(SYS_pidfd_open, pid, 0) : -1;
    if (handle < 0) {
        const int code = got == 0 ? errno : child_error;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        slot->store(0);
        return os_error(code);
    }
    return BoundChild(Process(pid, static_cast<NativeHandle>(handle)), static_cast<NativeHandle>(pid));
}

BoundChild::BoundChild(BoundChild&& other) noexcept : m_process(std::move(other.m_process)), m_group(other.m_group) {
    other.m_group = k_no_handle;
}

BoundChild::~BoundChild() { (void)end(); }

void BoundChild::release_group() {
    for (auto& slot : g_groups) {
        pid_t group = static_cast<pid_t>(m_group);
        if (slot.compare_exchange_strong(group, 0)) break;
    }
    m_group = k_no_handle;
}

Result<uint32_t> BoundChild::wait_exit() {
    if (m_group != k_no_handle && !m_process.known_exit_code()) {
        // Waited for without reaping, so the group's id cannot be taken by another
        // process before what the child started, still running in it, is ended.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(m_process.id()), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return last_os_error();
        }
    }
    if (m_group != k_no_handle) {
        ::kill(-static_cast<pid_t>(m_group), SIGKILL);
        release_group();
    }
    return m_process.wait_exit();
}

Status BoundChild::end() {
    if (m_group == k_no_handle) return ok();
    Status sent = ok();
    if (!m_process.known_exit_code() && ::kill(-static_cast<pid_t>(m_group), SIGKILL) != 0 && errno != ESRCH)
        sent = last_os_error();
    auto reaped = wait_exit();
    if (!sent.ok()) return sent;
    if (!reaped.ok()) return std::move(reaped).error();
    return ok();
}

void end_bound_children_on_signals() {
    struct sigaction handler {};
    handler.sa_handler = end_groups_then_die;
    sigemptyset(&handler.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        // A signal that whoever started this process chose to ignore stays ignored.
        if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &handler, nullptr);
    }
}

}  // namespace kbo::platform
