#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/fs.h"
#include "platform/os_error.h"

extern char** environ;

namespace kbo::platform {

namespace {

constexpr uint32_t k_watch_mask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// Set once by set_process_signals, before any other thread exists: whether SIGPIPE was
// at its default when the process started, so that children get it back.
bool g_pipe_signal_was_default = false;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

void close_handle(NativeHandle& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = k_no_handle;
}

// The launcher's own environment with the changes applied in order; a set variable
// goes to the end, as a freshly set one would.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (const EnvChange& change : changes) {
        const NativeString name = utf8_to_native(change.name);
        std::erase_if(env, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (change.value) env.push_back(name + "=" + *change.value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

uint32_t exit_code_of(const siginfo_t& info) {
    const auto status = static_cast<uint32_t>(info.si_status);
    // Shells report a child ended by signal N as 128 + N; the launcher does the same.
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + status;
    return status;
}

// Owners for the two spawn descriptions, so that every path destroys them.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
};

}  // namespace

void set_process_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    // A signal caught by a handler before the exec is at its default again now, so
    // there are only two starting points: default or ignored.
    if (::sigaction(SIGPIPE, &ignore, &before) == 0) g_pipe_signal_was_default = before.sa_handler != SIG_IGN;
    // An ignored SIGCHLD makes the kernel reap children itself: every wait for one would
    // then fail with ECHILD.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)::sigaction(SIGCHLD, &standard, nullptr);
}

Process::~Process() { close_handle(m_handle); }

Process::Process(Process&& other) noexcept
    : m_pid(other.m_pid), m_handle(other.m_handle), m_job(other.m_job), m_exit_code(other.m_exit_code) {
    other.m_pid = -1;
    other.m_handle = k_no_handle;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close_handle(m_handle);
        m_pid = other.m_pid;
        m_handle = other.m_handle;
        m_exit_code = other.m_exit_code;
        other.m_pid = -1;
        other.m_handle = k_no_handle;
    }
    return *this;
}

namespace {

// Where the descriptors a bound child keeps are moved on their way to their places, above
// every place, so that no move overwrites a descriptor still to be moved.
constexpr int k_staging_fd = 100;

[[noreturn]] void fail_child(int report, int code) {
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side of spawn_bound, between fork and exec: only async-signal-safe calls.
// Reports its failure as an errno value through `report` and ends.
[[noreturn]] void become_bound_child(const RunTies& ties, pid_t parent, const char* program, char* const* argv,
                                     char* const* envp, bool restore_pipe_signal, int report) {
    if (ties.parent_death == ParentDeath::ChildEnds) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report, errno);
        // A parent that died before the line above sends no signal any more: this child
        // now belongs to whoever adopted it.
        if (::getppid() != parent) fail_child(report, ESRCH);
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_child(report, errno);
    if (restore_pipe_signal) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        if (::sigaction(SIGPIPE, &standard, nullptr) != 0) fail_child(report, errno);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) fail_child(report, errno);
    // The kept files go to 3 (the program) and the next place (the lock), without
    // close-on-exec; the report moves behind them and everything else is closed.
    int kept[2] = {-1, -1};
    int count = 0;
    for (const File* file : {ties.image, ties.shared_lock}) {
        if (file == nullptr) continue;
        kept[count] = ::fcntl(static_cast<int>(file->native_handle()), F_DUPFD_CLOEXEC, k_staging_fd);
        if (kept[count] < 0) fail_child(report, errno);
        ++count;
    }
    const int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, k_staging_fd);
    if (moved_report < 0) fail_child(report, errno);
    report = moved_report;
    int place = STDERR_FILENO + 1;
    for (int i = 0; i < count; ++i, ++place)
        if (::dup2(kept[i], place) < 0) fail_child(report, errno);
    if (::dup3(report, place, O_CLOEXEC) < 0) fail_child(report, errno);
    report = place;
    if (::close_range(static_cast<unsigned>(place) + 1, ~0u, 0) != 0) fail_child(report, errno);
    if (ties.image != nullptr) {
        // The descriptor stays open in the program: a script's interpreter opens its
        // script through it.
        ::execveat(STDERR_FILENO + 1, "", argv, envp, AT_EMPTY_PATH);
    } else {
        ::execve(program, argv, envp);
    }
    fail_child(report, errno);
}

}  // namespace

// fork and exec, for what posix_spawn cannot do: start a program from a descriptor, keep
// chosen descriptors open, arm the parent-death signal in the child before its exec.
static Result<pid_t> spawn_bound(const std::filesystem::path& program, char* const* argv, char* const* envp,
                                 const RunTies& ties, bool restore_pipe_signal) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return last_os_error();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_bound_child(ties, parent, program.c_str(), argv, envp, restore_pipe_signal, report[1]);
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return os_error(fork_error);
    }
    int code = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == 0) return pid;
    // The child failed before or at its exec: it has ended, and is reaped here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(got == static_cast<ssize_t>(sizeof code) ? code : EIO);
}

Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<NativeString>& args,
                               const std::vector<EnvChange>& env_changes, const RunTies& ties) {
    if (has_nul(program.native())) return os_error(EINVAL);
    for (const NativeString& arg : args)
        if (has_nul(arg)) return os_error(EINVAL);
    for (const EnvChange& change : env_changes) {
        if (!valid_env_name(change.name) || (change.value && has_nul(*change.value))) return os_error(EINVAL);
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(program.native());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<std::string> env_strings = child_environment(env_changes);
    std::vector<char*> envp = pointers(env_strings);

    pid_t pid = -1;
    if (ties.image != nullptr || ties.shared_lock != nullptr || ties.parent_death == ParentDeath::ChildEnds) {
        KBO_TRY_ASSIGN(pid, spawn_bound(program, argv.data(), envp.data(), ties, g_pipe_signal_was_default));
        return adopt_child(pid);
    }

    SpawnActions actions;
    int rc = ::posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Every descriptor of the launcher is close-on-exec already; closing the rest in the
    // child also covers descriptors a library opened without that flag.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
    if (rc != 0) return os_error(rc);

    // A blocked mask survives the exec, and so does an ignored signal: the child starts
    // with nothing blocked and gets back the SIGPIPE default this process gave up.
    // Everything else ignored was ignored by whoever started this process (nohup, say)
    // and stays so for the child. SIGCHLD is at its default here already.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t restore;
    sigemptyset(&none);
    sigemptyset(&restore);
    if (g_pipe_signal_was_default) sigaddset(&restore, SIGPIPE);
    rc = ::posix_spawnattr_setsigmask(&attributes.attributes, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes.attributes, &restore);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return os_error(rc);

    rc = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(), envp.data());
    if (rc != 0) return os_error(rc);
    return adopt_child(pid);
}

Result<Process> Process::adopt_child(int64_t pid) {
    // The child is not reaped before we wait for it, so its pid cannot be reused before
    // the descriptor exists. Descriptors from pidfd_open are always close-on-exec.
    const long handle = ::syscall(SYS_pidfd_open, pid, 0);
    if (handle < 0) {
        const int code = errno;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        return os_error(code);
    }
    return Process(pid, static_cast<NativeHandle>(handle));
}

Result<uint32_t> Process::wait_exit() {
    if (m_exit_code) return *m_exit_code;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    m_exit_code = exit_code_of(info);
    return *m_exit_code;
}

Status Process::kill() {
    if (m_exit_code) return ok();
    if (::syscall(SYS_pidfd_send_signal, m_handle, SIGKILL, nullptr, 0) != 0) return last_os_error();
    return ok();
}

FolderWatch::~FolderWatch() { close_handle(m_handle); }

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : m_handle(other.m_handle) { other.m_handle = k_no_handle; }

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
    if (this != &other) {
        close_handle(m_handle);
        m_handle = other.m_handle;
        other.m_handle = k_no_handle;
    }
    return *this;
}

Result<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
    NativeHandle handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (handle < 0) return last_os_error();
    if (::inotify_add_watch(static_cast<int>(handle), folder.c_str(), k_watch_mask | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
        Error error = last_os_error();
        close_handle(handle);
        return error;
    }
    return FolderWatch(handle);
}

Status FolderWatch::rearm() {
    alignas(inotify_event) std::array<char, 4096> events;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(m_handle), events.data(), events.size());
        if (n > 0) continue;
        if (n == 0 || errno == EAGAIN) return ok();
        if (errno != EINTR) return last_os_error();
    }
}

Result<WakeReason> wait_any(const Process& process, const FolderWatch* watch, uint32_t timeout_ms) {
    if (process.known_exit_code()) return WakeReason::ProcessEnded;
    std::array<pollfd, 2> fds{};
    fds[0] = {static_cast<int>(process.native_handle()), POLLIN, 0};
    nfds_t count = 1;
    if (watch != nullptr) {
        fds[1] = {static_cast<int>(watch->native_handle()), POLLIN, 0};
        count = 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    uint64_t left = timeout_ms;
    for (;;) {
        // ppoll takes the time as a timespec, so waits beyond INT_MAX ms need no splitting.
        const timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
        const int ready = ::ppoll(fds.data(), count, &ts, nullptr);
        if (ready < 0) {
            if (errno != EINTR) return last_os_error();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (elapsed < 0 || static_cast<uint64_t>(elapsed) >= timeout_ms) return WakeReason::TimedOut;
            left = timeout_ms - static_cast<uint64_t>(elapsed);
            continue;
        }
        if (ready == 0) return WakeReason::TimedOut;
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents & POLLNVAL) return os_error(EBADF);
        if (fds[0].revents != 0) return WakeReason::ProcessEnded;
        return WakeReason::FolderChanged;
    }
}

}  // namespace kbo::platform
