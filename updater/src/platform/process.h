#pragma once
// Child processes at the level of single OS calls: starting a program without a
// console and with nothing on its standard input, a change watch on a folder, and
// one blocking wait over a process and optionally a watch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::platform {

// The longest single wait the system's wait call takes (one below its "forever").
inline constexpr uint32_t k_longest_wait_ms = 0xFFFFFFFE;

// Sets the process's own signal dispositions; the entry point calls it first. A write to
// a closed pipe (standard error, say) then fails instead of ending the process, and
// children can be waited for even when whoever started the process ignored their end.
// Processes started later get the dispositions this process was started with. Nothing
// to do where there are no signals.
void set_process_signals();

// One change to the environment a child inherits: set `name` to `value`, or remove
// `name` when there is no value. Changes apply in order, so a later one wins.
struct EnvChange {
    std::string name;
    std::optional<NativeString> value;

    static EnvChange set(std::string_view name, NativeString value) { return {std::string(name), std::move(value)}; }
    static EnvChange remove(std::string_view name) { return {std::string(name), std::nullopt}; }
};

class File;

// Whether a child ends when the process that started it dies.
enum class ParentDeath { ChildSurvives, ChildEnds };

// What binds a child to the run that starts it, beyond what every child gets.
struct RunTies {
    // A file the child holds open as well while it runs: the instance lock's, so that the
    // installation stays locked for as long as any launcher of the run lives.
    const File* shared_lock = nullptr;
    // The open program file the child is started from instead of the program's path
    // (Linux: execveat on the descriptor), so that nothing renamed or swapped in between
    // the caller's check of that file and the start can change what runs. Windows starts
    // by path: it keeps a running program's file from being replaced anyway.
    const File* image = nullptr;
    // ChildEnds: the child is ended when this process dies, however it dies (Linux:
    // PR_SET_PDEATHSIG, with the start refused when this process is gone already before
    // the child could arm it; Windows: a job object that kills on close). Dropping the
    // Process of such a child ends it too.
    ParentDeath parent_death = ParentDeath::ChildSurvives;
};

// A started child process. Move-only; dropping it closes its handle and neither ends
// nor waits for the process (except a child that ends with its parent, see RunTies).
class Process {
public:
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `program` (a full path) with `args` after the program name, standard input on
    // the null device, standard output and error and the working folder inherited, and
    // the own environment with `env_changes` applied, bound to this process as `ties`
    // say. On POSIX it gets no other descriptor (but the ties' files), an empty signal
    // mask and the signal dispositions this process was started with. Fails with the OS
    // error; a name or value that cannot be represented is "Invalid argument".
    static Result<Process> spawn(const std::filesystem::path& program, const std::vector<NativeString>& args,
                                 const std::vector<EnvChange>& env_changes, const RunTies& ties = {});

    // The OS's identifier of the process.
    int64_t id() const { return m_pid; }

    // Blocks until the process has ended and returns its exit code: the code it passed to
    // exit (on POSIX 128 + N when signal N ended it). Once known, the code is kept and returned
    // again at once. Fails with the OS error.
    Result<uint32_t> wait_exit();

    // Ends the process at once. Does nothing once its exit code is known; the caller
    // reaps it with wait_exit.
    Status kill();

    // The exit code once wait_exit has returned it.
    std::optional<uint32_t> known_exit_code() const { return m_exit_code; }

    NativeHandle native_handle() const { return m_handle; }

private:
    friend class BoundChild;
    // The Process of a started child, once the system's handle of it is open.
    static Result<Process> adopt_child(int64_t pid);
    Process(int64_t pid, NativeHandle handle, NativeHandle job = k_no_handle) : m_pid(pid), m_handle(handle), m_job(job) {}
    int64_t m_pid = -1;
    NativeHandle m_handle = k_no_handle;
    // The job object that ends the child with this process (Windows only).
    NativeHandle m_job = k_no_handle;
    std::optional<uint32_t> m_exit_code;
};

// A change watch on one folder (not its subfolders): it fires when an entry is created,
// removed, renamed, written or has its metadata changed. Move-only.
class FolderWatch {
public:
    ~FolderWatch();
    FolderWatch(FolderWatch&& other) noexcept;
    FolderWatch& operator=(FolderWatch&& other) noexcept;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder`, which must be a folder and not a link; fails with the OS error.
    static Result<FolderWatch> open(const std::filesystem::path& folder);

    // Consumes every change seen so far, so that only later changes fire the watch.
    Status rearm();

    NativeHandle native_handle() const { return m_handle; }

private:
    explicit FolderWatch(NativeHandle handle) : m_handle(handle) {}
    NativeHandle m_handle = k_no_handle;
};

// What ended a wait. When the process has ended and the folder changed too, the
// process wins.
enum class WakeReason { ProcessEnded, FolderChanged, TimedOut };

// Blocks until the process ends, the watch (if any) fires, or `timeout_ms` milliseconds
// have passed on the monotonic clock. A process whose exit code is already known counts
// as ended at once. Fails with the OS error.
Result<WakeReason> wait_any(const Process& process, const FolderWatch* watch, uint32_t timeout_ms);

}  // namespace kbo::platform
