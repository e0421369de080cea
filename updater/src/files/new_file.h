#pragma once
// The one way a file is written: a new file that is removed again unless it is kept.
// Every replacement of a file goes through it, so a reader finds either the old
// content or the complete new one, and a failed write leaves nothing behind.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo {

// A file this process has just created. Until keep() succeeds it is discarded (closed
// and removed) on every path: by discard(), by a failed keep() and by going away.
// Move-only.
class NewFile {
public:
    // Creates ".tmp-<32 hex>" beside `target`, which keep() then replaces atomically. A
    // path without a file name is "Dateipfad fehlt."; creation errors pass unchanged.
    static Result<NewFile> replacing(const std::filesystem::path& target,
                                     platform::FileMode mode = platform::FileMode::Data);
    // replacing() in the open folder `folder`, for the file `name` there: the temporary
    // file is created, renamed and removed relative to that folder itself, never through a
    // link put in its place. Messages show `target`, the path the folder was opened by.
    // `folder` must outlive the NewFile.
    static Result<NewFile> replacing_in(const platform::Dir& folder, const platform::NativeString& name,
                                        std::filesystem::path target);
    // Creates `path` itself, exclusively (an existing name, a link included, is the OS's
    // "already exists") and readable only by the current user; keep() leaves it there.
    static Result<NewFile> private_at(const std::filesystem::path& path);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { discard(); }

    // Appends every byte; write errors pass unchanged.
    Status write(std::span<const unsigned char> bytes) { return m_file.write_all(bytes); }
    Status write(std::string_view bytes);
    // The open file, for writers that stream into it.
    platform::File& file() { return m_file; }

    // Flushes and closes the file and, for replacing(), renames it over the target; a
    // failed rename is "Datei konnte nicht ersetzt werden: {target}" over the OS error.
    // On any failure the file is discarded and the target is untouched. Making the
    // folder entry durable (sync_dir) is left to the caller, who knows when it matters.
    Status keep();
    // Closes and removes the file now; nothing happens once it was kept or discarded.
    void discard();

private:
    NewFile(platform::File file, std::filesystem::path path, std::filesystem::path target);
    platform::File m_file;
    std::filesystem::path m_path;    // where the bytes are; empty once kept or discarded
    std::filesystem::path m_target;  // what keep() replaces; empty for private_at()
    // For replacing_in(): the folder both names are in, and the names themselves.
    const platform::Dir* m_folder = nullptr;
    platform::NativeString m_temp_name, m_target_name;
};

}  // namespace kbo
