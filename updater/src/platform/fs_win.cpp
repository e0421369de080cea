#include "platform/fs.h"

#include <windows.h>
#include <aclapi.h>

#include <limits>

#include "platform/os_error.h"
#include "platform/security_win.h"

namespace kbo::platform {

namespace {

// Every open lets other processes read, write and delete: exclusion between launchers
// is the instance lock's job, never a share mode's.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile moves at most this much; the length argument is 32 bits.
constexpr DWORD k_largest_transfer = 1u << 30;

HANDLE handle_of(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle native_of(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

Result<DWORD> link_attributes(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_os_error();
    return attributes;
}

// What a folder opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) is, from the open handle
// and from the name's own attributes as well: wine opens a link to a folder (a Unix link)
// as its target even with that flag and shows the reparse point only on the name. A
// handle held from here on keeps the name bound to what was checked, as long as it does
// not share delete access.
Result<EntryKind> opened_folder_kind(HANDLE h, const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
    KBO_TRY_ASSIGN(const DWORD attributes, link_attributes(path));
    for (const DWORD seen : {info.dwFileAttributes, attributes}) {
        if (seen & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
        if (!(seen & FILE_ATTRIBUTE_DIRECTORY)) return EntryKind::RegularFile;
    }
    return EntryKind::Directory;
}

EntryKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::RegularFile;
}

uint64_t join_halves(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// A FILETIME (100 ns since 1601) as nanoseconds since 1970; 0, "not kept", stays 0.
int64_t unix_nanoseconds(int64_t ticks) {
    constexpr int64_t k_ticks_1601_to_1970 = 116'444'736'000'000'000;
    if (ticks == 0) return 0;
    return (ticks - k_ticks_1601_to_1970) * 100;
}

Result<File> open_file(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
    const HANDLE h = ::CreateFileW(path.c_str(), access, k_share_all, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    return File::adopt(native_of(h));
}

}  // namespace

Result<EntryKind> link_kind(const fs::path& path) {
    KBO_TRY_ASSIGN(const DWORD attributes, link_attributes(path));
    return kind_of_attributes(attributes);
}

Result<bool> exists(const fs::path& path) {
    auto attributes = link_attributes(path);
    if (attributes.ok()) return true;
    if (is_not_found(attributes.error())) return false;
    return std::move(attributes).error();
}

bool is_file_following_links(const fs::path& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links; backup semantics
    // let it open a folder too, so that a folder answers false instead of failing.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<bool> others_can_change(const fs::path& path) {
    // The owner and access list are read from the folder itself, opened without
    // following a link; a link or anything else found there is refused like a folder
    // others can change.
    const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    const File folder = File::adopt(native_of(h));
    KBO_TRY_ASSIGN(const EntryKind kind, opened_folder_kind(h, path));
    if (kind != EntryKind::Directory) return true;
    KBO_TRY_ASSIGN(const CurrentUser user, CurrentUser::get());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return os_error(static_cast<int>(read));
    const bool others = lets_others_change(owner, dacl, user.sid());
    ::LocalFree(descriptor);
    return others;
}

namespace {

// Whether anyone but the user and the system's own accounts owns the entry open as `h` or
// holds one of `rights` on it.
Result<bool> handle_lets_others_have(HANDLE h, ACCESS_MASK rights, PSID user) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return os_error(static_cast<int>(read));
    const bool others = lets_others_have(owner, dacl, user, rights);
    ::LocalFree(descriptor);
    return others;
}

// The same for the entry at `path`. `flags` say whether a link there is judged as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) or where it leads.
Result<bool> others_hold(const fs::path& path, DWORD flags, ACCESS_MASK rights, PSID user) {
    const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    const File entry = File::adopt(native_of(h));
    return handle_lets_others_have(h, rights, user);
}

// The current user, read from the process token once: it never changes while the
// process runs.
Result<PSID> own_user_sid() {
    static const Result<CurrentUser> user = CurrentUser::get();
    if (!user.ok()) return user.error();
    return user->sid();
}

// Whether anyone else may change the content of the file open as `h`, from its owner and
// access list.
Result<bool> others_can_write_handle(HANDLE h) {
    KBO_TRY_ASSIGN(const PSID user, own_user_sid());
    return handle_lets_others_have(h, k_file_change_rights, user);
}

Result<fs::path> full_path(const fs::path& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return last_os_error();
    std::wstring full(size, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (written == 0 || written >= size) return last_os_error();
    full.resize(written);
    return fs::path(full);
}

// Where the folder `path` really is, links on the way resolved, in its drive-letter form.
Result<fs::path> final_path(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    const File folder = File::adopt(native_of(h));
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
        if (n == 0) return last_os_error();
        if (n < final.size()) {
            final.resize(n);
            break;
        }
        final.resize(n);
    }
    // The answer has the form \\?\C:\...; a path on a share \\?\UNC\server\... is
    // judged as it is.
    constexpr std::wstring_view k_prefix = L"\\\\?\\";
    if (final.starts_with(k_prefix) && final.size() > k_prefix.size() + 1 && final[k_prefix.size() + 1] == L':')
        final.erase(0, k_prefix.size());
    return fs::path(final);
}

// Every folder on the way is judged twice: the entry itself (as itself, a link
// included) for the rights that delete or rename it, and the folder holding it (where
// the name is looked up, following links) for the right to delete its children.
Result<std::optional<fs::path>> unsafe_in_chain(fs::path entry, PSID user) {
    if (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
    while (entry.has_relative_path()) {
        const fs::path folder = entry.parent_path();
        KBO_TRY_ASSIGN(const bool entry_open, others_hold(entry, FILE_FLAG_OPEN_REPARSE_POINT, k_entry_rename_rights, user));
        if (entry_open) return std::optional<fs::path>(entry);
        KBO_TRY_ASSIGN(const bool folder_open, others_hold(folder, 0, k_child_rename_rights, user));
        if (folder_open) return std::optional<fs::path>(folder);
        entry = folder;
    }
    return std::optional<fs::path>();
}

}  // namespace

// The names as written, then the folders a link or junction on the way leads through.
Result<std::optional<fs::path>> unsafe_folder_above(const fs::path& path) {
    KBO_TRY_ASSIGN(const fs::path full, full_path(path));
    KBO_TRY_ASSIGN(const PSID user, own_user_sid());
    KBO_TRY_ASSIGN(std::optional<fs::path> as_written, unsafe_in_chain(full, user));
    if (as_written) return as_written;
    KBO_TRY_ASSIGN(const fs::path real, final_path(full));
    if (::CompareStringOrdinal(real.c_str(), -1, full.c_str(), -1, TRUE) == CSTR_EQUAL) return std::optional<fs::path>();
    return unsafe_in_chain(real, user);
}

File::~File() {
    if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
}

File::File(File&& other) noexcept : m_handle(other.m_handle) { other.m_handle = k_no_handle; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
        m_handle = other.m_handle;
        other.m_handle = k_no_handle;
    }
    return *this;
}

Result<size_t> File::read(std::span<unsigned char> buffer) {
    const DWORD want = buffer.size() > k_largest_transfer ? k_largest_transfer : static_cast<DWORD>(buffer.size());
    DWORD got = 0;
    if (!::ReadFile(handle_of(m_handle), buffer.data(), want, &got, nullptr)) {
        // The writing end of a pipe went away: that is the end of the data.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
        return last_os_error();
    }
    return static_cast<size_t>(got);
}

Result<size_t> File::read_at(uint64_t offset, std::span<unsigned char> buffer) {
    const DWORD want = buffer.size() > k_largest_transfer ? k_largest_transfer : static_cast<DWORD>(buffer.size());
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_of(m_handle), buffer.data(), want, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
        return last_os_error();
    }
    return static_cast<size_t>(got);
}

Status File::write_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > k_largest_transfer ? k_largest_transfer : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(handle_of(m_handle), bytes.data(), chunk, &written, nullptr)) return last_os_error();
        if (written == 0) return Error::msg("failed to write whole buffer");
        bytes = bytes.subspan(written);
    }
    return ok();
}

Result<bool> File::others_can_write() const { return others_can_write_handle(handle_of(m_handle)); }

Result<uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(m_handle), &size)) return last_os_error();
    return static_cast<uint64_t>(size.QuadPart);
}

Status File::sync() {
    if (!::FlushFileBuffers(handle_of(m_handle))) return last_os_error();
    return ok();
}

Status File::truncate_to_start() {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle_of(m_handle), start, nullptr, FILE_BEGIN)) return last_os_error();
    if (!::SetEndOfFile(handle_of(m_handle))) return last_os_error();
    return ok();
}

Status File::try_lock_exclusive() {
    OVERLAPPED from_start{};
    if (!::LockFileEx(handle_of(m_handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &from_start))
        return last_os_error();
    return ok();
}

Status File::close() {
    if (m_handle == k_no_handle) return ok();
    const HANDLE h = handle_of(m_handle);
    m_handle = k_no_handle;
    if (!::CloseHandle(h)) return last_os_error();
    return ok();
}

Result<File> open_read_nofollow(const fs::path& path) {
    KBO_TRY_ASSIGN(File file, open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    // The open handle itself must be a plain file on a disk: this closes the gap between
    // a caller's metadata check and the open, and keeps devices and pipes out.
    const HANDLE h = handle_of(file.native_handle());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return os_error(ERROR_CANT_ACCESS_FILE);
    if (::GetFileType(h) != FILE_TYPE_DISK) return os_error(ERROR_INVALID_PARAMETER);
    return file;
}

Result<File> create_new(const fs::path& path, FileMode) {
    // Windows starts a program by its name alone; there is no run bit to set.
    return open_file(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

Result<File> open_or_create_rw(const fs::path& path) {
    return open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

namespace {

// The open handle itself must be a plain file on a disk: a reparse point found at the
// name was opened as itself, not followed, and is refused here with folders, devices and
// pipes.
Result<File> plain_file_only(File file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(file.native_handle()), &info)) return last_os_error();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return os_error(ERROR_CANT_ACCESS_FILE);
    if (::GetFileType(handle_of(file.native_handle())) != FILE_TYPE_DISK) return os_error(ERROR_INVALID_PARAMETER);
    return file;
}

}  // namespace

Result<File> open_or_create_private_rw(const fs::path& path) {
    KBO_TRY_ASSIGN(File file, open_or_create_rw(path));
    return plain_file_only(std::move(file));
}

Result<File> open_append_existing(const fs::path& path) {
    // Append data without write data: every write lands at the end of the file as it is
    // at that moment, also while other processes append.
    return open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
}

Status create_dir(const fs::path& path) {
    if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_os_error();
    return ok();
}

Status rename_replace(const fs::path& from, const fs::path& to) {
    // Write-through returns only once the rename is on the disk, which is what a
    // flush of the folder does on POSIX.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_os_error();
    return ok();
}

Status sync_dir(const fs::path& path) {
    // Folder entries reach the disk with the write-through rename above; Windows has
    // no flush for a folder's entries. The folder must still be there.
    KBO_TRY_ASSIGN(const EntryKind kind, link_kind(path));
    if (kind != EntryKind::Directory) return os_error(ERROR_DIRECTORY);
    return ok();
}

Status remove_file(const fs::path& path) {
    KBO_TRY_ASSIGN(const DWORD attributes, link_attributes(path));
    // A link to a folder (symbolic link or junction) is a folder entry: it is removed
    // as one, which removes the link and never its target.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!::RemoveDirectoryW(path.c_str())) return last_os_error();
        return ok();
    }
    if (!::DeleteFileW(path.c_str())) return last_os_error();
    return ok();
}

Status remove_empty_dir(const fs::path& path) {
    if (!::RemoveDirectoryW(path.c_str())) return last_os_error();
    return ok();
}

namespace {

// Hands every entry of the folder `path` (without "." and "..") to `add` with its
// attributes as the search reports them.
template <typename Add>
Status search_dir(const fs::path& path, Add&& add) {
    // A search below a link would list the link's target: the folder itself must be a
    // real folder.
    KBO_TRY_ASSIGN(const EntryKind kind, link_kind(path));
    if (kind == EntryKind::Link) return os_error(ERROR_CANT_ACCESS_FILE);
    if (kind != EntryKind::Directory) return os_error(ERROR_DIRECTORY);
    const fs::path pattern = path / L"*";
    WIN32_FIND_DATAW data{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return last_os_error();
    for (;;) {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") add(name, data.dwFileAttributes);
        if (!::FindNextFileW(search, &data)) {
            const DWORD error = ::GetLastError();
            ::FindClose(search);
            if (error != ERROR_NO_MORE_FILES) return os_error(static_cast<int>(error));
            return ok();
        }
    }
}

}  // namespace

Result<std::vector<NativeString>> list_dir(const fs::path& path) {
    std::vector<NativeString> names;
    KBO_TRY(search_dir(path, [&names](std::wstring_view name, DWORD) { names.emplace_back(name); }));
    return names;
}

Result<std::vector<DirEntry>> list_dir_entries(const fs::path& path) {
    std::vector<DirEntry> entries;
    KBO_TRY(search_dir(path, [&entries](std::wstring_view name, DWORD attributes) {
        entries.push_back(DirEntry{NativeString(name), kind_of_attributes(attributes)});
    }));
    return entries;
}

Dir::~Dir() {
    if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
}

Dir::Dir(Dir&& other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_handle = k_no_handle;
}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (m_handle != k_no_handle) ::CloseHandle(handle_of(m_handle));
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_handle = k_no_handle;
    }
    return *this;
}

// Windows names entries by path, so the open handle is what makes the path stay put: it
// is opened on the entry itself (a reparse point is opened, not followed, and then
// refused) and without delete sharing, which keeps anyone from renaming or removing the
// folder, and so from putting a link in its place, while it is held. Every name below an
// open Dir therefore resolves through held folders only.
Result<Dir> Dir::open(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    Dir dir(native_of(h), path);
    KBO_TRY_ASSIGN(const EntryKind kind, opened_folder_kind(h, path));
    if (kind == EntryKind::Link) return os_error(ERROR_CANT_ACCESS_FILE);
    if (kind != EntryKind::Directory) return os_error(ERROR_DIRECTORY);
    return dir;
}

Result<EntryKind> Dir::kind_of(const NativeString& name) const { return link_kind(m_path / name); }

Result<Dir> Dir::open_dir(const NativeString& name) const { return Dir::open(m_path / name); }

Result<Dir> Dir::create_dir(const NativeString& name) const {
    if (!::CreateDirectoryW((m_path / name).c_str(), nullptr)) return last_os_error();
    return open_dir(name);
}

Result<Dir> Dir::create_or_open_dir(const NativeString& name) const {
    if (!::CreateDirectoryW((m_path / name).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return last_os_error();
    return open_dir(name);
}

Result<File> Dir::create_file(const NativeString& name, FileMode mode) const {
    return create_new(m_path / name, mode);
}

Result<OpenedFile> Dir::open_read(const NativeString& name) const {
    KBO_TRY_ASSIGN(File file, platform::open_file(m_path / name, GENERIC_READ, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN));
    const HANDLE h = handle_of(file.native_handle());
    BY_HANDLE_FILE_INFORMATION by_handle{};
    if (!::GetFileInformationByHandle(h, &by_handle)) return last_os_error();
    // The change time is only in the basic information.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_os_error();
    EntryKind kind = kind_of_attributes(by_handle.dwFileAttributes);
    if (kind == EntryKind::RegularFile && ::GetFileType(h) != FILE_TYPE_DISK) kind = EntryKind::Other;
    const int64_t last_write = static_cast<int64_t>(join_halves(by_handle.ftLastWriteTime.dwHighDateTime,
                                                                by_handle.ftLastWriteTime.dwLowDateTime));
    FileInfo info{kind,
                  FileIdentity{by_handle.dwVolumeSerialNumber, join_halves(by_handle.nFileIndexHigh, by_handle.nFileIndexLow),
                               join_halves(by_handle.nFileSizeHigh, by_handle.nFileSizeLow), unix_nanoseconds(last_write),
                               unix_nanoseconds(basic.ChangeTime.QuadPart)}};
    // Windows keeps who may write a file in its access list, which one more call reads.
    KBO_TRY_ASSIGN(info.others_can_write, others_can_write_handle(h));
    return OpenedFile{std::move(file), info};
}

// The file ID and change time are read from an open handle only.
Result<FileInfo> Dir::info_of(const NativeString& name) const {
    KBO_TRY_ASSIGN(const OpenedFile opened, open_read(name));
    return opened.info;
}

Result<File> Dir::open_file(const NativeString& name) const {
    KBO_TRY_ASSIGN(File file, platform::open_file(m_path / name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT));
    return plain_file_only(std::move(file));
}

// Both names resolve through held folders (see Dir::open); a reparse point at `name` is
// moved as itself, never what it points to.
Status Dir::rename(const NativeString& name, const Dir& to, const NativeString& to_name) const {
    return rename_replace(m_path / name, to.m_path / to_name);
}

Status Dir::sync() const { return ok(); }

Status Dir::remove_file(const NativeString& name) const { return platform::remove_file(m_path / name); }

Status Dir::remove_empty_dir(const NativeString& name) const { return platform::remove_empty_dir(m_path / name); }

Result<std::vector<NativeString>> Dir::list() const { return list_dir(m_path); }

}  // namespace kbo::platform
