#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/fs.h"
#include "platform/os_error.h"

namespace kbo::platform {

// Windows has no signal dispositions that a child would inherit.
void set_process_signals() {}

namespace {

// FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE:
// a readiness file appearing, growing or being rewritten.
constexpr DWORD k_watch_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// The longest finite wait; INFINITE (0xFFFFFFFF) is never passed on.

HANDLE handle_of(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle native_of(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

bool has_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

// Appends `arg` so that CommandLineToArgvW and the C runtime's parser both give it back
// unchanged: quotes around it when it is empty or holds white space or a quote;
// backslashes doubled where they precede a quote or the closing quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// The name part of an environment entry; entries like "=C:=C:\x" keep their leading '='.
std::wstring_view entry_name(std::wstring_view entry) {
    const size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// Environment names compare without regard to case, as Windows itself does.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool name_less(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
}

// The launcher's own environment with the changes applied in order, as the block that
// CreateProcessW takes: sorted by name, each entry NUL-terminated, one more NUL at the end.
Result<std::wstring> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::wstring> env;
    wchar_t* own = ::GetEnvironmentStringsW();
    if (own == nullptr) return last_os_error();
    for (const wchar_t* p = own; *p != L'\0'; p += env.back().size() + 1) env.emplace_back(p);
    ::FreeEnvironmentStringsW(own);
    for (const EnvChange& change : changes) {
        const std::wstring name = utf8_to_native(change.name);
        std::erase_if(env, [&](const std::wstring& entry) { return same_name(entry_name(entry), name); });
        if (change.value) env.push_back(name + L"=" + *change.value);
    }
    std::stable_sort(env.begin(), env.end(),
                     [](const std::wstring& a, const std::wstring& b) { return name_less(entry_name(a), entry_name(b)); });
    std::wstring block;
    for (const std::wstring& entry : env) {
        block += entry;
        block += L'\0';
    }
    if (env.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// An inheritable copy of one of the launcher's standard handles, or none when it has
// no such handle.
HANDLE inheritable_copy(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list != nullptr) ::DeleteProcThreadAttributeList(list);
    }
};

}  // namespace

Process::~Process() {
    if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
    // Closing the last handle of the job ends a child that is still in it.
    if (m_job != k_no_handle) ::CloseHandle(handle_of(m_job));
}

Process::Process(Process&& other) noexcept
    : m_pid(other.m_pid), m_handle(other.m_handle), m_job(other.m_job), m_exit_code(other.m_exit_code) {
    other.m_pid = -1;
    other.m_handle = k_no_handle;
    other.m_job = k_no_handle;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
        if (m_job != k_no_handle) ::CloseHandle(handle_of(m_job));
        m_pid = other.m_pid;
        m_handle = other.m_handle;
        m_job = other.m_job;
        m_exit_code = other.m_exit_code;
        other.m_pid = -1;
        other.m_handle = k_no_handle;
        other.m_job = k_no_handle;
    }
    return *this;
}

namespace {

// A job object that ends every process in it once its last handle is closed, which the
// system does when the process holding it dies.
Result<HANDLE> kill_on_close_job() {
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return last_os_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(job);
        return os_error(static_cast<int>(error));
    }
    return job;
}

}  // namespace

Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<NativeString>& args,
                               const std::vector<EnvChange>& env_changes, const RunTies& ties) {
    const std::wstring& program_name = program.native();
    // A quote cannot be part of a Windows file name, and the program name is parsed
    // without escapes: quoting it whole is exact.
    if (program_name.empty() || has_nul(program_name) || program_name.find(L'"') != std::wstring::npos)
        return os_error(ERROR_INVALID_PARAMETER);
    for (const NativeString& arg : args)
        if (has_nul(arg)) return os_error(ERROR_INVALID_PARAMETER);
    for (const EnvChange& change : env_changes) {
        const std::wstring name = utf8_to_native(change.name);
        if (name.empty() || name.find(L'=') != std::wstring::npos || has_nul(name) ||
            (change.value && has_nul(*change.value)))
            return os_error(ERROR_INVALID_PARAMETER);
    }

    std::wstring command_line = L"\"" + program_name + L"\"";
    for (const NativeString& arg : args) {
        command_line += L' ';
        append_argument(command_line, arg);
    }
    KBO_TRY_ASSIGN(std::wstring environment, child_environment(env_changes));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_input{::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr)};
    if (null_input.h == INVALID_HANDLE_VALUE) return last_os_error();
    OwnedHandle output{inheritable_copy(STD_OUTPUT_HANDLE)};
    OwnedHandle error{inheritable_copy(STD_ERROR_HANDLE)};

    // Only these handles reach the child, whatever else of the launcher is inheritable.
    // The child holds the lock's file open as well; it need not know the handle's value.
    OwnedHandle lock;
    if (ties.shared_lock != nullptr &&
        !::DuplicateHandle(::GetCurrentProcess(), handle_of(ties.shared_lock->native_handle()), ::GetCurrentProcess(),
                           &lock.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return last_os_error();
    std::vector<HANDLE> inherited{null_input.h};
    for (HANDLE h : {output.h, error.h, lock.h})
        if (h != nullptr) inherited.push_back(h);
    AttributeList attributes;
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.storage.resize(size);
    attributes.list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
    if (!::InitializeProcThreadAttributeList(attributes.list, 1, 0, &size)) {
        attributes.list = nullptr;
        return last_os_error();
    }
    if (!::UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return last_os_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.h;
    startup.StartupInfo.hStdOutput = output.h;
    startup.StartupInfo.hStdError = error.h;
    startup.lpAttributeList = attributes.list;

    OwnedHandle job;
    if (ties.parent_death == ParentDeath::ChildEnds) {
        KBO_TRY_ASSIGN(job.h, kill_on_close_job());
    }
    // A child that ends with this process starts suspended, so that it runs no code
    // before it is in its job.
    const DWORD suspended = job.h != nullptr ? CREATE_SUSPENDED : 0;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program_name.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | suspended,
                          environment.data(), nullptr, &startup.StartupInfo, &info))
        return last_os_error();
    OwnedHandle thread{info.hThread};
    Process process(static_cast<int64_t>(info.dwProcessId), native_of(info.hProcess));
    if (job.h != nullptr) {
        if (!::AssignProcessToJobObject(job.h, info.hProcess) || ::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
            const DWORD failure = ::GetLastError();
            ::TerminateProcess(info.hProcess, 1);
            ::WaitForSingleObject(info.hProcess, INFINITE);
            return os_error(static_cast<int>(failure));
        }
        process.m_job = native_of(job.h);
        job.h = nullptr;
    }
    return process;
}

Result<uint32_t> Process::wait_exit() {
    if (m_exit_code) return *m_exit_code;
    if (::WaitForSingleObject(handle_of(m_handle), INFINITE) != WAIT_OBJECT_0) return last_os_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_of(m_handle), &code)) return last_os_error();
    m_exit_code = static_cast<uint32_t>(code);
    return *m_exit_code;
}

Status Process::kill() {
    if (m_exit_code) return ok();
    if (!::TerminateProcess(handle_of(m_handle), 1)) return last_os_error();
    return ok();
}

FolderWatch::~FolderWatch() {
    if (m_handle != k_no_handle) ::FindCloseChangeNotification(handle_of(m_handle));
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : m_handle(other.m_handle) { other.m_handle = k_no_handle; }

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
    if (this != &other) {
        if (m_handle != k_no_handle) ::FindCloseChangeNotification(handle_of(m_handle));
        m_handle = other.m_handle;
        other.m_handle = k_no_handle;
    }
    return *this;
}

Result<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
    // A notification on a link would watch the link's target.
    KBO_TRY_ASSIGN(const EntryKind kind, link_kind(folder));
    if (kind == EntryKind::Link) return os_error(ERROR_CANT_ACCESS_FILE);
    if (kind != EntryKind::Directory) return os_error(ERROR_DIRECTORY);
    const HANDLE h = ::FindFirstChangeNotificationW(folder.c_str(), FALSE, k_watch_filter);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    return FolderWatch(native_of(h));
}

Status FolderWatch::rearm() {
    if (!::FindNextChangeNotification(handle_of(m_handle))) return last_os_error();
    return ok();
}

Result<WakeReason> wait_any(const Process& process, const FolderWatch* watch, uint32_t timeout_ms) {
    if (process.known_exit_code()) return WakeReason::ProcessEnded;
    HANDLE handles[2] = {handle_of(process.native_handle()), nullptr};
    DWORD count = 1;
    if (watch != nullptr) {
        handles[1] = handle_of(watch->native_handle());
        count = 2;
    }
    // With both signalled the lowest index is reported: the process wins.
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, std::min<DWORD>(timeout_ms, k_longest_wait_ms));
    if (r == WAIT_OBJECT_0) return WakeReason::ProcessEnded;
    if (watch != nullptr && r == WAIT_OBJECT_0 + 1) return WakeReason::FolderChanged;
    if (r == WAIT_TIMEOUT) return WakeReason::TimedOut;
    return last_os_error();
}

}  // namespace kbo::platform
