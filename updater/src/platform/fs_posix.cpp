#include "platform/fs.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// On failure errno is left as open() set it, so callers must read it before making another call.
// The mode matters only with O_CREAT.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int fd_of(NativeHandle handle) { return static_cast<int>(handle); }

// The umask still cuts these bits at creation: under umask 077, 0644 becomes 0600.
mode_t mode_bits(FileMode mode) { return mode == FileMode::Executable ? 0755 : 0644; }

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::RegularFile;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

int64_t nanoseconds_of(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

// Whether the group `gid` has a member other than the user `owner`: a listed member, or
// a user whose own group it is. A group that cannot be looked up counts as shared.
bool group_shared_beyond(gid_t gid, uid_t owner) {
    // gr_mem normally omits users who have this group as their primary one, so the listed members
    // are checked first and the user database is scanned afterwards.
    const group* g = ::getgrgid(gid);
    if (g == nullptr) return true;
    for (char* const* member = g->gr_mem; member != nullptr && *member != nullptr; ++member) {
        const passwd* user = ::getpwnam(*member);
        // A listed name that cannot be resolved counts as somebody else. Comparing user ids rather
        // than names lets two names for the same id pass.
        if (user == nullptr || user->pw_uid != owner) return true;
    }
    bool shared = false;
    ::setpwent();
    // With owner 1000 and group 1000, the owner's own entry is skipped, while a user 1001 whose
    // primary group is 1000 makes the group shared. The loop breaks instead of returning so that
    // endpwent still runs.
    while (const passwd* user = ::getpwent()) {
        if (user->pw_gid == gid && user->pw_uid != owner) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return shared;
}

// group_shared_beyond for the group and owner asked last, which for the files of one
// tree are nearly always the same: the walk then reads the user database once.
bool group_shared_beyond_cached(gid_t gid, uid_t owner) {
    thread_local std::optional<std::tuple<gid_t, uid_t, bool>> last;
    if (!last || std::get<0>(*last) != gid || std::get<1>(*last) != owner)
        last.emplace(gid, owner, group_shared_beyond(gid, owner));
    return std::get<2>(*last);
}

// This process's effective user, which it never changes.
uid_t own_user() {
    static const uid_t user = ::geteuid();
    return user;
}

bool trusted_owner(uid_t uid) { return uid == own_user() || uid == 0; }

// Whether someone but this process's user or root may change the entry as its metadata
// describes it: it is another user's, or others or a group with a member besides its
// owner may write it.
bool others_can_write_entry(const struct stat& st) {
    if (!trusted_owner(st.st_uid)) return true;
    if (st.st_mode & S_IWOTH) return true;
    if (st.st_mode & S_IWGRP) return group_shared_beyond_cached(st.st_gid, st.st_uid);
    return false;
}

FileInfo info_from(const struct stat& st) {
    return FileInfo{kind_of_mode(st.st_mode),
                    FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                 static_cast<uint64_t>(st.st_size), nanoseconds_of(st.st_mtim),
                                 nanoseconds_of(st.st_ctim)},
                    others_can_write_entry(st)};
}

}  // namespace

Result<EntryKind> link_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    return kind_of_mode(st.st_mode);
}

Result<bool> exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Asking for "file/x" where "file" is a regular file gives ENOTDIR,
    // which is returned as an error.
    if (errno == ENOENT) return false;
    return last_os_error();
}

bool is_file_following_links(const fs::path& path) {
    struct stat st {};
    // A dangling link fails the stat and answers false; a FIFO or device answers true, because
    // only folders are excluded.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<bool> others_can_change(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    return others_can_write_entry(st);
}

namespace {

// Whether someone else could rename or remove the entry `entry` (its own metadata) of
// the folder `folder` (the folder it is looked up in): the folder's owner can, and so can
// whoever may write the folder, unless the folder is sticky and the entry is the user's
// or root's (as in /tmp).
bool others_can_replace(const struct stat& folder, const struct stat& entry) {
    if (!trusted_owner(folder.st_uid)) return true;
    const bool others_write =
        (folder.st_mode & S_IWOTH) || ((folder.st_mode & S_IWGRP) && group_shared_beyond(folder.st_gid, folder.st_uid));
    if (!others_write) return false;
    if (!(folder.st_mode & S_ISVTX)) return true;
    return !trusted_owner(entry.st_uid);
}

// The first folder of the chain from `path`'s parent up to "/" in which someone else
// could replace the entry below. Each folder is judged as the name is looked up in it
// (following a link, so a link's own parent and, in the resolved chain, its target's
// folders are what counts); each entry by its own metadata.
Result<std::optional<fs::path>> unsafe_in_chain(const fs::path& path) {
    fs::path entry = path;
    while (entry.has_relative_path()) {
        const fs::path folder = entry.parent_path();
        struct stat entry_st {};
        struct stat folder_st {};
        if (::lstat(entry.c_str(), &entry_st) != 0) return last_os_error();
        if (::stat(folder.c_str(), &folder_st) != 0) return last_os_error();
        if (others_can_replace(folder_st, entry_st)) return std::optional<fs::path>(folder);
        entry = folder;
    }
    return std::optional<fs::path>();
}

}  // namespace

Result<std::optional<fs::path>> unsafe_folder_above(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return os_error(ec.value());
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    // The names as written, then the folders the kernel really goes through when a link
    // or ".." on the way leads elsewhere.
    KBO_TRY_ASSIGN(std::optional<fs::path> as_written, unsafe_in_chain(absolute));
    if (as_written) return as_written;
    char* resolved = ::realpath(absolute.c_str(), nullptr);
    if (resolved == nullptr) return last_os_error();
    const fs::path real(resolved);
    ::free(resolved);
    if (real == absolute) return std::optional<fs::path>();
    return unsafe_in_chain(real);
}

File::~File() {
    // An error from this close is lost; callers who need it must call close() first.
    if (m_handle >= 0) ::close(fd_of(m_handle));
}

// The source must give up its descriptor, or both objects would close the same number, which might
// by then belong to another open file.
File::File(File&& other) noexcept : m_handle(other.m_handle) { other.m_handle = k_no_handle; }

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        if (m_handle >= 0) ::close(fd_of(m_handle));
        m_handle = other.m_handle;
        other.m_handle = k_no_handle;
    }
    return *this;
}

Result<size_t> File::read(std::span<unsigned char> buffer) {
    for (;;) {
        // A read may return fewer bytes than asked for. An empty buffer also gives 0, which looks
        // the same as end of data.
        const ssize_t n = ::read(fd_of(m_handle), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Result<size_t> File::read_at(uint64_t offset, std::span<unsigned char> buffer) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    for (;;) {
        const ssize_t n = ::pread(fd_of(m_handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Status File::write_all(std::span<const unsigned char> bytes) {
    const unsigned char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // write may take only part: if 4 of 10 bytes go out, the next round sends 6 from p + 4.
        // When a later round fails, the earlier bytes stay in the file.
        const ssize_t n = ::write(fd_of(m_handle), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // A write of 0 sets no errno to report, and going round again could loop forever.
        if (n == 0) return Error::msg("failed to write whole buffer");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return ok();
}

Result<uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_of(m_handle), &st) != 0) return last_os_error();
    return static_cast<uint64_t>(st.st_size);
}

Result<bool> File::others_can_write() const {
    struct stat st {};
    if (::fstat(fd_of(m_handle), &st) != 0) return last_os_error();
    return others_can_write_entry(st);
}

Status File::sync() {
    if (::fsync(fd_of(m_handle)) != 0) return last_os_error();
    return ok();
}

Status File::truncate_to_start() {
    if (::ftruncate(fd_of(m_handle), 0) != 0) return last_os_error();
    // ftruncate leaves the position alone. After 100 bytes had been written, the next write would
    // land at offset 100 behind a gap of zeros.
    if (::lseek(fd_of(m_handle), 0, SEEK_SET) < 0) return last_os_error();
    return ok();
}

Status File::try_lock_exclusive() {
    for (;;) {
        // The lock belongs to this open of the file, so a second open conflicts even within the
        // same process. LOCK_NB makes a held lock fail at once, and closing the last descriptor
        // for this open releases it.
        if (::flock(fd_of(m_handle), LOCK_EX | LOCK_NB) == 0) return ok();
        if (errno != EINTR) return last_os_error();
    }
}

Status File::close() {
    if (m_handle < 0) return ok();
    const int fd = fd_of(m_handle);
    // Cleared before the close so that neither the destructor nor a second close() touches the
    // number again.
    m_handle = k_no_handle;
    // The descriptor is gone after close() even when it reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return last_os_error();
    return ok();
}

// Takes a descriptor opened with O_NONBLOCK (so that the open of a FIFO does not wait for
// a writer) and keeps it only if it is a regular file, then blocking again.
static Result<File> regular_file_of(int fd) {
    if (fd < 0) return last_os_error();
    // Adopted before the checks so that each early return closes it. The error value is built
    // before the destructor runs, so that close cannot disturb errno first.
    File file = File::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    // A folder can be opened read-only, so it can get this far; it is reported as EISDIR, other
    // kinds as EINVAL.
    if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is cleared.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    return file;
}

Result<File> open_read_nofollow(const fs::path& path) {
    return regular_file_of(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

Result<File> create_new(const fs::path& path, FileMode mode) {
    // O_CREAT with O_EXCL makes the check and the creation one step, and fails with EEXIST even on
    // a dangling link.
    const int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_bits(mode));
    if (fd < 0) return last_os_error();
    File file = File::adopt(fd);
    // The umask must not take the run bit away from a staged program.
    if (mode == FileMode::Executable && ::fchmod(fd, mode_bits(mode)) != 0) return last_os_error();
    return file;
}

Result<File> open_or_create_rw(const fs::path& path) {
    // Without O_EXCL or O_TRUNC an existing file is opened with its content and mode unchanged;
    // 0644 applies only to a new one.
    const int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return last_os_error();
    return File::adopt(fd);
}

Result<File> open_or_create_private_rw(const fs::path& path) {
    return regular_file_of(open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
}

Result<File> open_append_existing(const fs::path& path) {
    // O_APPEND moves each write to the current end of the file, even when another process has
    // added to it. O_NONBLOCK makes opening a FIFO that has no reader fail instead of wait.
    const int fd = open_retry(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return last_os_error();
    return File::adopt(fd);
}

Status create_dir(const fs::path& path) {
    // An existing entry of any kind gives EEXIST, which create_dirs checks for when another
    // process gets there first.
    if (::mkdir(path.c_str(), 0755) != 0) return last_os_error();
    return ok();
}

Status rename_replace(const fs::path& from, const fs::path& to) {
    // The target is replaced in one step, so other processes see the old or the new file. Paths on
    // different file systems fail with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return ok();
}

Status sync_dir(const fs::path& path) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    // A read-only descriptor is enough for fsync; File is borrowed here to sync it and close it on
    // return.
    File dir = File::adopt(fd);
    return dir.sync();
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return ok();
}

Status remove_empty_dir(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) return last_os_error();
    return ok();
}

namespace {

// The entries of the folder open as `fd` (without "." and ".."), handed to `add` with
// the kind the listing tells (EntryKind::Other and false where it tells none); takes the
// descriptor over and closes it on every path.
template <typename Add>
Status list_open_dir(int fd, Add&& add) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        Error e = last_os_error();
        ::close(fd);
        return e;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return os_error(err);
            return ok();
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (Status added = add(dir, entry, name); !added.ok()) {
            ::closedir(dir);
            return added;
        }
    }
}

Result<std::vector<NativeString>> names_of_open_dir(int fd) {
    std::vector<NativeString> names;
    KBO_TRY(list_open_dir(fd, [&names](DIR*, const dirent*, std::string_view name) {
        names.emplace_back(name);
        return ok();
    }));
    return names;
}

}  // namespace

Result<std::vector<NativeString>> list_dir(const fs::path& path) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    return names_of_open_dir(fd);
}

Result<std::vector<DirEntry>> list_dir_entries(const fs::path& path) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    std::vector<DirEntry> entries;
    KBO_TRY(list_open_dir(fd, [&entries](DIR* dir, const dirent* entry, std::string_view name) -> Status {
        EntryKind kind = EntryKind::Other;
        switch (entry->d_type) {
            case DT_REG: kind = EntryKind::RegularFile; break;
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_LNK: kind = EntryKind::Link; break;
            case DT_UNKNOWN: {
                // Some file systems leave the kind out of their listings.
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
                kind = kind_of_mode(st.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back(DirEntry{NativeString(name), kind});
        return ok();
    }));
    return entries;
}

Dir::~Dir() {
    if (m_handle >= 0) ::close(fd_of(m_handle));
}

Dir::Dir(Dir&& other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_handle = k_no_handle;
}

Dir& Dir::operator=(Dir&& other) noexcept {
    // Follows the same ownership rule as File: close the old descriptor, take the new one, and
    // leave the source empty.
    if (this != &other) {
        if (m_handle >= 0) ::close(fd_of(m_handle));
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_handle = k_no_handle;
    }
    return *this;
}

namespace {

// O_NOFOLLOW refuses a link at the last component (ELOOP), O_DIRECTORY anything that is
// not a folder (ENOTDIR); both only for that one name.
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openat_retry(int dir, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(dir, name, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

Result<Dir> Dir::open(const fs::path& path) {
    const int fd = open_retry(path.c_str(), k_dir_flags);
    if (fd < 0) return last_os_error();
    return Dir(fd, path);
}

Result<EntryKind> Dir::kind_of(const NativeString& name) const {
    struct stat st {};
    if (::fstatat(fd_of(m_handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    return kind_of_mode(st.st_mode);
}

Result<Dir> Dir::open_dir(const NativeString& name) const {
    const int fd = openat_retry(fd_of(m_handle), name.c_str(), k_dir_flags);
    if (fd < 0) return last_os_error();
    // The joined path is only carried along; no call here resolves it.
    return Dir(fd, m_path / name);
}

Result<Dir> Dir::create_dir(const NativeString& name) const {
    if (::mkdirat(fd_of(m_handle), name.c_str(), 0755) != 0) return last_os_error();
    // Creating does not return a descriptor, so a second call is needed, and its flags refuse a
    // link that took the name in between.
    return open_dir(name);
}

Result<Dir> Dir::create_or_open_dir(const NativeString& name) const {
    // EEXIST does not say what exists. Opening decides: a real folder succeeds, while a link or a
    // file fails.
    if (::mkdirat(fd_of(m_handle), name.c_str(), 0755) != 0 && errno != EEXIST) return last_os_error();
    return open_dir(name);
}

Result<File> Dir::create_file(const NativeString& name, FileMode mode) const {
    const int fd = openat_retry(fd_of(m_handle), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                mode_bits(mode));
    if (fd < 0) return last_os_error();
    File file = File::adopt(fd);
    if (mode == FileMode::Executable && ::fchmod(fd, mode_bits(mode)) != 0) return last_os_error();
    return file;
}

Result<FileInfo> Dir::info_of(const NativeString& name) const {
    struct stat st {};
    if (::fstatat(fd_of(m_handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    return info_from(st);
}

Result<OpenedFile> Dir::open_read(const NativeString& name) const {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. It stays set: reads
    // of a regular file never wait on it, and the caller refuses every other kind, so the
    // open costs no further call to clear it.
    const int fd = openat_retry(fd_of(m_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return last_os_error();
    File file = File::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    return OpenedFile{std::move(file), info_from(st)};
}

Result<File> Dir::open_file(const NativeString& name) const {
    // Opening a folder for writing already fails with EISDIR; a FIFO does open and is then refused
    // by its type.
    return regular_file_of(openat_retry(fd_of(m_handle), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

Status Dir::rename(const NativeString& name, const Dir& to, const NativeString& to_name) const {
    // Each name is resolved against its own held folder, so swapping a parent path cannot redirect
    // either end.
    if (::renameat(fd_of(m_handle), name.c_str(), fd_of(to.m_handle), to_name.c_str()) != 0) return last_os_error();
    return ok();
}

Status Dir::sync() const {
    if (::fsync(fd_of(m_handle)) != 0) return last_os_error();
    return ok();
}

Status Dir::remove_file(const NativeString& name) const {
    // Without AT_REMOVEDIR a folder is refused, so one that appears after remove_tree checked the
    // kind is not removed here.
    if (::unlinkat(fd_of(m_handle), name.c_str(), 0) != 0) return last_os_error();
    return ok();
}

Status Dir::remove_empty_dir(const NativeString& name) const {
    // AT_REMOVEDIR makes this act as rmdir: a folder that still has entries fails, and so does a
    // link.
    if (::unlinkat(fd_of(m_handle), name.c_str(), AT_REMOVEDIR) != 0) return last_os_error();
    return ok();
}

Result<std::vector<NativeString>> Dir::list() const {
    // The listing gets its own descriptor: closedir closes it, and reading the entries
    // moves its position, which the held one keeps out of.
    const int fd = openat_retry(fd_of(m_handle), ".", k_dir_flags);
    if (fd < 0) return last_os_error();
    return names_of_open_dir(fd);
}

}  // namespace kbo::platform
