#pragma once
// Files and folders at the level of single OS calls. No link is ever followed
// unless a function says so; every error is the OS's own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::platform {

namespace fs = std::filesystem;

// What the link-level metadata of an entry says it is. A link is a reparse point;
// `Other` is any further kind (FIFO, socket, device), which callers refuse like a link.
enum class EntryKind { RegularFile, Directory, Link, Other };

// The kind of the entry itself, never of what a link points to.
Result<EntryKind> link_kind(const fs::path& path);
// Whether the entry exists (a dangling link exists); errors other than "not found" are errors.
Result<bool> exists(const fs::path& path);
// Whether `path`, following links, exists and is not a folder. Every error answers false.
bool is_file_following_links(const fs::path& path);

// Whether a user other than the one running this process, or the system's
// administrator, could change which entries the folder `path` (the entry itself, never
// a link's target) holds. On POSIX: it belongs to another user than this process's or
// root, it is writable by others, or it is writable by a group that has a member besides
// its owner (a user-private group has none). On Windows: its owner is not this process's
// user, SYSTEM, Administrators or TrustedInstaller, or its access list is missing or
// lets anyone else add or delete entries, delete the folder or change its access list
// or owner; a link or anything but a folder found at `path` answers true there.
Result<bool> others_can_change(const fs::path& path);

// What a file's own metadata says about which content it holds: the file itself
// (device and inode on POSIX, volume serial number and file ID on Windows), its size, and
// its last modification and change times in nanoseconds since 1970. A write, a
// truncation, another file renamed onto its name or a change of its times changes at
// least one of them. A system that keeps no change time reports 0 there.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The metadata of an opened file, read from the open descriptor or handle itself, so it
// describes exactly what was opened.
struct FileInfo {
    EntryKind kind = EntryKind::Other;
    FileIdentity identity;
    // Whether someone but this process's user or the administrator may write the file
    // or change who may: judged as others_can_change judges a folder (on Windows from
    // the file's access list: writing or appending data, deleting it, changing its access
    // list or owner).
    bool others_can_write = false;
};

// A folder entry as the listing reports it, with its own kind (never a link's target's).
struct DirEntry {
    NativeString name;
    EntryKind kind = EntryKind::Other;
};

// The first folder above `path` (its parent, then every folder up to the file system's
// root) in which someone other than this process's user or the administrator could
// rename or remove the entry on the way down to `path`, or none. On POSIX: the folder
// belongs to another user than this process's or root, or others can write it (as in
// others_can_change) and it is not sticky or the entry below belongs to another user
// than this process's or root; a link on the way is judged where it is and, through the
// path it resolves to, where it leads. On Windows: someone else may delete the entry
// below (DELETE on it) or delete children of the folder (FILE_DELETE_CHILD), or change
// either's access list or owner, or owns either. Fails with the OS error of a folder
// that cannot be read.
Result<std::optional<fs::path>> unsafe_folder_above(const fs::path& path);

// Mode of a created file: plain data, or a program with its run bit.
enum class FileMode { Data, Executable };

// An open file. Move-only; closing happens on destruction or by close().
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return m_handle != k_no_handle; }

    // Reads up to buffer.size() bytes; 0 means end of data. Interrupted reads are retried.
    Result<size_t> read(std::span<unsigned char> buffer);
    // Reads up to buffer.size() bytes from `offset` on; 0 means `offset` is at or past the
    // end. Interrupted reads are retried. Where the file's position is afterwards differs
    // between systems: a file read this way is read only this way.
    Result<size_t> read_at(uint64_t offset, std::span<unsigned char> buffer);
    // Writes every byte; an interrupted write is retried, a write of 0 bytes is an error.
    Status write_all(std::span<const unsigned char> bytes);
    // Size from the open file's own metadata.
    Result<uint64_t> size() const;
    // FileInfo::others_can_write of the open file itself.
    Result<bool> others_can_write() const;
    // Flushes the file's data to the disk.
    Status sync();
    // Cuts the file to 0 bytes and moves the position to its start.
    Status truncate_to_start();
    // Takes the exclusive whole-file lock without waiting.
    Status try_lock_exclusive();
    // Closes the file; the error of the close is returned.
    Status close();

    NativeHandle native_handle() const { return m_handle; }

    // Takes ownership of an open descriptor or handle (platform code only).
    static File adopt(NativeHandle handle) { return File(handle); }

private:
    explicit File(NativeHandle handle) : m_handle(handle) {}
    NativeHandle m_handle = k_no_handle;
};

// Opens an existing regular file for reading without following a link; the open
// file itself must be a regular file (FIFOs and devices are refused without blocking).
Result<File> open_read_nofollow(const fs::path& path);
// Creates a new file (fails if the name exists) for reading and writing.
Result<File> create_new(const fs::path& path, FileMode mode = FileMode::Data);
// Opens a file for reading and writing, creating it if missing, never truncating.
Result<File> open_or_create_rw(const fs::path& path);
// The same for a lock file that only its owner may open: created with no access for
// others (mode 0600 on POSIX), and the open file itself must be a regular file, so a
// link or a FIFO found or swapped in at `path` fails with the OS error.
Result<File> open_or_create_private_rw(const fs::path& path);
// Opens an existing file for appending only; it is not created.
Result<File> open_append_existing(const fs::path& path);

// Creates one folder; its parent must exist.
Status create_dir(const fs::path& path);
// Creates a folder and any missing parents.
Status create_dirs(const fs::path& path);
// Renames, replacing an existing target.
Status rename_replace(const fs::path& from, const fs::path& to);
// Flushes a folder's entries to the disk (after a rename that must survive a power cut).
Status sync_dir(const fs::path& path);
// Removes a file or a link (never what it points to).
Status remove_file(const fs::path& path);
// Removes an empty folder.
Status remove_empty_dir(const fs::path& path);
// Removes a folder with everything in it; links inside are removed, never followed,
// also when one is swapped in for a folder while the removal runs (see Dir). Entries
// that cannot be removed are left; the first error is returned after the rest was tried.
Status remove_tree(const fs::path& path);

// The names in a folder, without "." and "..", in the order the OS lists them.
Result<std::vector<NativeString>> list_dir(const fs::path& path);
// The same with each entry's own kind, as the listing itself tells it where it can
// (asked of the entry where it cannot), so a walk costs no metadata call per entry.
Result<std::vector<DirEntry>> list_dir_entries(const fs::path& path);

// An open file together with the metadata of the open file itself.
struct OpenedFile {
    File file;
    FileInfo info;
};

// An open folder that was reached without following a link. Every operation on a name
// inside it works on that folder itself, one component at a time: a link swapped in for
// it, or for a folder above it, after it was opened changes nothing, and no operation
// follows a link found at `name`. Move-only; the folder stays open until dropped.
class Dir {
public:
    Dir() = default;
    ~Dir();
    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    // Opens the folder `path`; fails with the OS error when it is a link (its own last
    // component) or no folder.
    static Result<Dir> open(const fs::path& path);

    // The kind of the entry `name` itself.
    Result<EntryKind> kind_of(const NativeString& name) const;
    // Opens the folder `name`; a link or any other kind there fails with the OS error.
    Result<Dir> open_dir(const NativeString& name) const;
    // Creates the new folder `name` (fails if the name exists) and opens it; a link
    // swapped in between fails the open with the OS error.
    Result<Dir> create_dir(const NativeString& name) const;
    // Creates the folder `name`, or opens it when a real folder of that name exists.
    Result<Dir> create_or_open_dir(const NativeString& name) const;
    // Creates the new file `name` (fails if the name exists) for reading and writing.
    Result<File> create_file(const NativeString& name, FileMode mode) const;
    // The metadata of the entry `name` itself (a link's own, never its target's), as
    // open_read would read it from the opened file.
    Result<FileInfo> info_of(const NativeString& name) const;
    // Opens the entry `name` for reading only, without following a link there and
    // without waiting (a FIFO opens at once), and reads the opened file's own metadata
    // in the same step. Whatever was opened comes back with its kind, for the caller to
    // refuse; a failed open (a link or nothing at `name`) is the OS error.
    Result<OpenedFile> open_read(const NativeString& name) const;
    // Opens the existing regular file `name` for reading and writing; a link, a folder or
    // any other kind there fails with the OS error (a FIFO without waiting for a writer).
    Result<File> open_file(const NativeString& name) const;
    // Renames the entry `name` to `to_name` in the folder `to` (this one or another),
    // replacing a file of that name. A link at `name` is moved as itself.
    Status rename(const NativeString& name, const Dir& to, const NativeString& to_name) const;
    // Flushes the folder's entries to the disk (Windows: nothing to do, see sync_dir).
    Status sync() const;
    // Removes the file or link `name` (never what a link points to).
    Status remove_file(const NativeString& name) const;
    // Removes the empty folder `name`.
    Status remove_empty_dir(const NativeString& name) const;
    // Removes `name` with everything in it, never crossing a link; see remove_tree.
    Status remove_tree(const NativeString& name) const;
    // The names in the folder, without "." and "..".
    Result<std::vector<NativeString>> list() const;

private:
    Dir(NativeHandle handle, fs::path path) : m_handle(handle), m_path(std::move(path)) {}
    NativeHandle m_handle = k_no_handle;
    // Where the folder was when it was opened: only for the systems whose calls take
    // names below a path (Windows), where the open handle keeps that path fixed.
    fs::path m_path;
};

}  // namespace kbo::platform
