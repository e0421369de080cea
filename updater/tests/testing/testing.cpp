#include "testing/testing.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include "platform/fs.h"
#include "platform/native.h"
#include "platform/os_error.h"
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace kbo::testing {

namespace {
// Links that make_link made in this process.
std::atomic<size_t> g_links_made{0};
#ifdef _WIN32
void remove_tree_with_links(const fs::path& path);
#endif
}  // namespace

TempDir::TempDir() : m_links_before(g_links_made.load()) {
    std::random_device rd;
    const auto base = fs::temp_directory_path();
    for (;;) {
        std::ostringstream name;
        name << "kbo-test-" << std::hex << rd() << rd();
        m_path = base / name.str();
        if (fs::create_directory(m_path)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
#ifdef _WIN32
    // std::filesystem on Windows takes a link to a folder for the folder: its removal
    // would empty the link's target, and a link to the tree itself would never end.
    if (g_links_made.load() != m_links_before) {
        remove_tree_with_links(m_path);
        return;
    }
#else
    // Tests may leave folders without write bits; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
#endif
    fs::remove_all(m_path, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef _WIN32
std::string os_text(OsFailure failure) {
    // The texts are the system's own (and wine's differ from Windows'), so they come
    // from the platform layer; the tests check the chain around them.
    return platform::os_error(os_code(failure)).render();
}

int os_code(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound: return ERROR_FILE_NOT_FOUND;
        case OsFailure::ParentNotFound: return ERROR_PATH_NOT_FOUND;
        case OsFailure::LockHeld: return ERROR_LOCK_VIOLATION;
    }
    return 0;
}

void end_started_processes_with_this_program() {
    // The handle is never closed: the system closes it when this program ends, and only
    // then does the job end the processes in it. Children inherit the membership (none
    // is started with a breakaway), not the handle.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        std::fprintf(stderr, "cannot put the test program into a job: %s\n", platform::last_os_error().render().c_str());
        std::exit(1);
    }
}

void note_not_made(std::string& list, const std::string& label) { list += " [" + label + "]"; }

size_t threads_named(std::string_view name) {
    // GetThreadDescription is looked up at run time, as platform/thread_win.cpp does
    // with its counterpart: the cross toolchain's headers do not declare it.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    if (proc == nullptr) return 0;
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
    const std::wstring wanted = platform::utf8_to_native(name);
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            count += wanted == description;
            ::LocalFree(description);
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return count;
}

std::optional<bool> only_owner_can_access(const fs::path& path) {
    if (running_under_wine()) return std::nullopt;
    DWORD size = 0;
    (void)::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<unsigned char> descriptor(size);
    if (size == 0 || !::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size))
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorControl(descriptor.data(), &control, &revision) || !(control & SE_DACL_PROTECTED) ||
        !::GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) || !present || acl == nullptr ||
        acl->AceCount != 1)
        return false;
    void* entry = nullptr;
    if (!::GetAce(acl, 0, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD user_size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &user_size);
    std::vector<unsigned char> user(user_size);
    const bool got = user_size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), user_size, &user_size);
    ::CloseHandle(token);
    return got && ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart,
                             reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

namespace {

void grant_everyone(const fs::path& path, DWORD rights) {
    const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << path.string() << " to change its access list";
        return;
    }
    PACL old_acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL new_acl = nullptr;
    alignas(DWORD) unsigned char everyone[SECURITY_MAX_SID_SIZE];
    DWORD everyone_size = sizeof(everyone);
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    const bool changed =
        ::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size) &&
        ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl, nullptr, &descriptor) ==
            ERROR_SUCCESS &&
        ::SetEntriesInAclW(1, &entry, old_acl, &new_acl) == ERROR_SUCCESS &&
        ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl, nullptr) == ERROR_SUCCESS;
    if (!changed) ADD_FAILURE() << "cannot let everyone write in " << path.string();
    ::LocalFree(new_acl);
    ::LocalFree(descriptor);
    ::CloseHandle(h);
}

}  // namespace

void let_everyone_write(const fs::path& path) {
    grant_everyone(path, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD);
}

void let_everyone_add(const fs::path& path) { grant_everyone(path, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY); }

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path non_unicode_name(std::string_view suffix) {
    fs::path name(std::wstring(1, static_cast<wchar_t>(0xD800)));
    name += utf8_path(suffix);
    return name;
}

namespace {

bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The Unix name of a path under wine (kernel32 of wine exports the conversion).
std::optional<std::string> unix_name(const fs::path& path) {
    using UnixFileName = char* (*)(const wchar_t*);
    const FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (proc == nullptr) return std::nullopt;
    // Through void (*)(): the one function type a cast may pass through without a warning.
    const auto convert = reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(proc));
    char* name = convert(path.c_str());
    if (name == nullptr) return std::nullopt;
    std::string result(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

// Runs a Unix program (its path and options first) on the Unix names of `paths`, through
// wine's start program, which starts Unix programs too, and waits until `done` holds.
// start cannot wait for a Unix program, so the wait is for its effect, woken by the
// changes of the folder `watched` (at most 10 s).
bool run_unix(const std::wstring& program_and_args, const std::vector<fs::path>& paths, const fs::path& watched,
              const std::function<bool()>& done) {
    wchar_t system_dir[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::wstring start = std::wstring(system_dir, length) + L"\\start.exe";
    std::wstring command = L"\"" + start + L"\" /unix " + program_and_args + L" --";
    for (const fs::path& path : paths) {
        const auto name = unix_name(path);
        // Plain words only: start hands the arguments on without a shell's quoting rules.
        if (!name || name->find_first_of(" \t\"'") != std::string::npos) return false;
        command += L" " + platform::utf8_to_native(*name);
    }
    const HANDLE changes =
        ::FindFirstChangeNotificationW(watched.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    if (changes == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    bool result = false;
    if (::CreateProcessW(start.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info)) {
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        const ULONGLONG until = ::GetTickCount64() + 10'000;
        for (;;) {
            if (done()) {
                result = true;
                break;
            }
            const ULONGLONG now = ::GetTickCount64();
            if (now >= until || ::WaitForSingleObject(changes, static_cast<DWORD>(until - now)) != WAIT_OBJECT_0 ||
                !::FindNextChangeNotification(changes))
                break;
        }
    }
    ::FindCloseChangeNotification(changes);
    return result;
}

void remove_tree_with_links(const fs::path& path) {
    // wine removes no Unix link to a folder (it takes it for the folder, with content),
    // so the Unix rm removes the tree there; it never follows a link.
    if (running_under_wine() &&
        run_unix(L"/bin/rm -rf", {path}, path.parent_path(), [&] { return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }))
        return;
    (void)platform::remove_tree(path);
}

}  // namespace

bool make_link(const fs::path& target, const fs::path& link, LinkTo kind) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (kind == LinkTo::Folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_reparse_point(link)) {
        ++g_links_made;
        return true;
    }
    // wine's link creation reports success and makes nothing: the name is still free.
    if (kind != LinkTo::Folder || !running_under_wine()) return false;
    // Counted before it exists: a link that appears late must not meet std::filesystem.
    ++g_links_made;
    return run_unix(L"/bin/ln -s", {target, link}, link.parent_path(), [&] { return is_reparse_point(link); });
}

bool make_fifo(const fs::path&) { return false; }

void set_env(const char* name, const std::string& value) {
    // _putenv_s changes the C runtime's copy and the process environment together, but
    // takes an empty value for a removal; the process environment can hold one.
    if (!value.empty() && ::_putenv_s(name, value.c_str()) != 0) ADD_FAILURE() << "cannot set " << name;
    if (value.empty() && !::SetEnvironmentVariableW(platform::utf8_to_native(name).c_str(), L""))
        ADD_FAILURE() << "cannot set " << name;
}

void unset_env(const char* name) {
    (void)::_putenv_s(name, "");
    (void)::SetEnvironmentVariableW(platform::utf8_to_native(name).c_str(), nullptr);
}
#else
void set_env(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) ADD_FAILURE() << "cannot set " << name;
}

void unset_env(const char* name) { (void)::unsetenv(name); }

std::string os_text(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound:
        case OsFailure::ParentNotFound: return "No such file or directory (os error 2)";
        case OsFailure::LockHeld: return "Resource temporarily unavailable (os error 11)";
    }
    return {};
}

int os_code(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound:
        case OsFailure::ParentNotFound: return ENOENT;
        case OsFailure::LockHeld: return EWOULDBLOCK;
    }
    return 0;
}

bool make_link(const fs::path& target, const fs::path& link, LinkTo kind) {
    std::error_code ec;
    if (kind == LinkTo::Folder) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
    if (ec) ADD_FAILURE() << "cannot link " << link << ": " << ec.message();
    return !ec;
}

bool make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << path;
    return true;
}

bool running_under_wine() { return false; }

void let_everyone_write(const fs::path& path) {
    std::error_code ec;
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add, ec);
    if (ec) ADD_FAILURE() << "cannot let everyone write in " << path << ": " << ec.message();
}

void let_everyone_add(const fs::path& path) {
    std::error_code ec;
    fs::permissions(path, fs::perms::others_write | fs::perms::sticky_bit, fs::perm_options::add, ec);
    if (ec) ADD_FAILURE() << "cannot let everyone add to " << path << ": " << ec.message();
}

std::optional<bool> only_owner_can_access(const fs::path& path) {
    std::error_code ec;
    const fs::perms perms = fs::status(path, ec).permissions();
    return !ec && (perms & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
}

void end_started_processes_with_this_program() {}

void note_not_made(std::string&, const std::string& label) { ADD_FAILURE() << "cannot make the fixture: " << label; }

size_t threads_named(std::string_view name) {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    ::closedir(dir);
    return count;
}

fs::path non_unicode_name(std::string_view suffix) { return fs::path("\xFF" + std::string(suffix)); }
#endif

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

namespace {
bool lists_exactly(const fs::path& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec))
        if (entry.path().filename().native() == path.filename().native()) return true;
    return false;
}
}  // namespace

bool rename_exactly(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec && lists_exactly(to);
}

bool make_new_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    // On a file system that folds case, or for a device name, the name is taken already.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return false;
    {
        std::ofstream out(path, std::ios::binary);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    return lists_exactly(path);
}

namespace {
fs::path env_path(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? fs::path(v) : fallback;
}
}  // namespace

fs::path source_dir() { return env_path("KBO_SOURCE_DIR", KBO_SOURCE_DIR_DEFAULT); }
fs::path binary_dir() { return env_path("KBO_BINARY_DIR", KBO_BINARY_DIR_DEFAULT); }
fs::path test_data_dir() { return source_dir() / "updater" / "tests" / "data"; }

}  // namespace kbo::testing
