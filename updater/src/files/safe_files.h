#pragma once
// The file safety layer: link-safe folder and file checks, bounded reads, atomic
// replacement, random names and the instance lock. Every disk access of the launcher
// goes through these operations or the ones built on them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "files/byte_source.h"
#include "platform/fs.h"

namespace kbo {

namespace fs = std::filesystem;

inline constexpr std::string_view k_folder_missing = "Ordner fehlt: {}";
inline constexpr std::string_view k_unsafe_folder = "Unsicherer Ordner: {}";
inline constexpr std::string_view k_file_missing = "Datei fehlt: {}";
inline constexpr std::string_view k_unsafe_file = "Unsichere Datei: {}";
inline constexpr std::string_view k_file_unreadable = "Datei nicht lesbar: {}";
inline constexpr std::string_view k_over_limit = "Datenmenge überschreitet das Limit.";
inline constexpr std::string_view k_no_parent = "Dateipfad fehlt.";
inline constexpr std::string_view k_replace_failed = "Datei konnte nicht ersetzt werden: {}";
inline constexpr std::string_view k_no_random = "Zufallsquelle nicht verfügbar.";
inline constexpr std::string_view k_instance_active = "Eine andere Instanz ist bereits aktiv.";

// `path` must be a real folder: missing gives "Ordner fehlt: {path}" over the OS error,
// a link or anything else "Unsicherer Ordner: {path}".
Status check_dir(const fs::path& path);

// check_dir, and then no one but this process's user or the system's administrator may
// change what the folder holds (see platform::others_can_change): otherwise "Unsicherer
// Ordner: {path}". For the folders of an installation, which are verified once and then
// used by path.
Status check_private_dir(const fs::path& path);

// check_private_dir, and then nobody else may rename or remove any folder on the way
// down to `path` either (platform::unsafe_folder_above): otherwise "Unsicherer Ordner:
// {folder}" for the first such folder from `path` upward. For the root of an
// installation, whose whole path is used after it was checked.
Status check_private_root(const fs::path& path);

// Creates the single folder `path`; an existing one must pass check_dir. Other
// creation errors are returned unchanged.
Status ensure_dir(const fs::path& path);

// Which files a check lets through: any regular file, or only one that nobody but this
// process's user or the administrator may write (platform::FileInfo::others_can_write),
// for the files the launcher trusts: its settings and state, its own program, and every
// file of a version it verifies and then starts by path.
enum class FileCheck { Plain, Private };

// Opens an existing regular file for reading without following links: "Datei fehlt",
// "Unsichere Datei" (folder, link, FIFO, device, and with FileCheck::Private a file
// others may write) or "Datei nicht lesbar" with its path.
Result<platform::File> open_checked(const fs::path& path, FileCheck check = FileCheck::Plain);

// A regular file opened for reading, with the metadata of the open file itself.
struct CheckedFile {
    platform::File file;
    platform::FileInfo info;
};

// open_checked for the file `name` in the open folder `folder`, in one open and one
// look at the opened file's own metadata, which also decides FileCheck::Private; the
// messages are open_checked's and show `path`, the file's path.
Result<CheckedFile> open_checked_in(const platform::Dir& folder, const platform::NativeString& name,
                                    const fs::path& path, FileCheck check = FileCheck::Plain);

// Reads the source to its end, but never more than `limit` + 1 bytes: more than `limit`
// is "Datenmenge überschreitet das Limit."; read errors are returned unchanged.
Result<std::string> read_limited(ByteSource& source, uint64_t limit);
// The same over an open file, which is closed afterwards on every path.
Result<std::string> read_limited(platform::File file, uint64_t limit);
// The bytes of the file at `path`: open_checked with `check`, then read_limited; their
// messages apply unchanged.
Result<std::string> read_file_limited(const fs::path& path, uint64_t limit, FileCheck check = FileCheck::Plain);

// Replaces `target` atomically with `bytes` through a NewFile (files/new_file.h), then
// flushes the folder entry. On failure the target is untouched and no temporary file
// remains, except when only the folder's flush failed: the target then holds the new
// content, which a power cut may still undo.
Status write_atomic(const fs::path& target, std::string_view bytes);

// write_atomic for the file `name` in the open folder `folder` (NewFile::replacing_in),
// then a flush of that folder, whose failure is reported like any failed write. Messages
// show `target`, the file's path.
Status write_atomic_in(const platform::Dir& folder, const platform::NativeString& name, const fs::path& target,
                       std::string_view bytes);

// 16 bytes of the OS random source as 32 lower-case hex digits, or "Zufallsquelle nicht verfügbar.".
Result<std::string> random_hex();

// The exclusive lock on `launch.lock`; released when the object goes away or the process ends.
class InstanceLock {
public:
    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    // Closes the handle and so releases the lock now.
    void release() { m_file = platform::File(); }
    // The open lock file, for the processes of the run that hold the lock with it.
    const platform::File& file() const { return m_file; }

private:
    friend Result<InstanceLock> acquire_instance_lock(const fs::path& path);
    explicit InstanceLock(platform::File file) : m_file(std::move(file)) {}
    platform::File m_file;
};

// Takes the lock without waiting. A folder, link or FIFO named `path` is refused with
// the messages of open_checked; a held lock gives "Eine andere Instanz ist bereits
// aktiv." over the OS error. A new lock file can be opened by its owner only.
Result<InstanceLock> acquire_instance_lock(const fs::path& path);

}  // namespace kbo
