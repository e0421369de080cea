#pragma once
// A file system for tests that fails like a real disk: served from memory through FUSE
// over a folder of the test, it fails the Nth call of a chosen kind with a chosen error,
// runs out of space at a set number of bytes, and cuts the power. It keeps, per file, the
// content as of its last fsync and, per folder, the names as of its last fsync of that
// folder; a power cut throws away everything newer. That is stricter than any journaling
// file system (ext4's ordered mode keeps more), so what survives here survives there.
// Simple and exact rather than fast: it holds test installations of a few MiB. POSIX
// only (libfuse3); the test process must be allowed to mount (root and /dev/fuse).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kbo::testing {

namespace fs = std::filesystem;

// A folder tree as plain data: every entry by its path relative to the tree's root
// ("versions/v1-.../manifest.json"), folders listed too. Sorted so that a folder comes
// before everything in it.
struct FileTree {
    struct Entry {
        bool folder = false;
        uint32_t mode = 0644;  // permission bits
        std::string content;   // files only
        bool operator==(const Entry&) const = default;
    };
    std::map<std::string, Entry> entries;
    bool operator==(const FileTree&) const = default;
};

// The tree below `folder` (links are refused: the test fails). Fails the test when it
// cannot be read.
FileTree read_tree(const fs::path& folder);
// Writes `tree` into `folder`, which must exist and is emptied first.
void write_tree(const FileTree& tree, const fs::path& folder);

// The kinds of calls that can be made to fail. `Unlink` covers the removal of files and
// of empty folders.
enum class FaultKind { Open, Create, Write, Fsync, FsyncDir, Rename, Unlink, Mkdir, Read };
inline constexpr FaultKind k_fault_kinds[] = {FaultKind::Open,     FaultKind::Create, FaultKind::Write,
                                              FaultKind::Fsync,    FaultKind::FsyncDir, FaultKind::Rename,
                                              FaultKind::Unlink,   FaultKind::Mkdir,  FaultKind::Read};
const char* fault_kind_name(FaultKind kind);

// Call number `call` (counted from 1 since the mount) of kind `kind` fails with the
// errno value `error` (EIO, ENOSPC, EROFS ...); the calls before and after it succeed,
// except that a file whose read failed keeps failing its reads, like a bad block (the
// kernel retries a failed read-ahead, and would otherwise hide the fault).
struct Fault {
    FaultKind kind = FaultKind::Write;
    uint64_t call = 0;
    int error = 0;
};

// The call that a fault failed: its kind, number and the path it concerned (from the
// mount's root, "/state.json"; empty for a file that no longer has a name).
struct FaultHit {
    FaultKind kind = FaultKind::Write;
    uint64_t call = 0;
    std::string path;
};

class FaultFs {
public:
    // Mounts a file system holding `tree`, all of it as if synced, over `mountpoint`
    // (an existing folder, whose own content is hidden while mounted). Fails the test and
    // returns null when it cannot be mounted.
    static std::unique_ptr<FaultFs> mount(const fs::path& mountpoint, const FileTree& tree);
    // Unmounts (see unmount).
    ~FaultFs();
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    // Arms `fault`, replacing an armed one.
    void fail(const Fault& fault);
    // The file contents may hold at most `bytes` in all; a write beyond that writes what
    // still fits and then fails with ENOSPC. None: no limit.
    void set_capacity(std::optional<uint64_t> bytes);
    // From now on every change fails with EROFS (open for writing, create, write,
    // truncate, mkdir, rename, unlink, chmod), as on a file system that the kernel
    // remounted read-only after an error; false makes it writable again.
    void set_read_only(bool read_only);
    // The bytes the file contents hold now.
    uint64_t used_bytes() const;

    // Cuts the power right after the disk-changing call numbered `change` (counted from 1
    // over mkdir, create, write, truncate, rename, unlink, rmdir, fsync and folder fsync)
    // has done its work: what survives is fixed there, every later call fails with EIO,
    // and `on_cut` runs once on the serving thread (to end the processes using the disk).
    void cut_power_after(uint64_t change, std::function<void()> on_cut);
    bool power_was_cut() const;

    // How many calls of each kind were made, and disk-changing calls, since the mount.
    uint64_t calls(FaultKind kind) const;
    uint64_t changes() const;
    // The disk-changing call numbers after which a folder fsync or fsync made something
    // durable: between two of them a power cut leaves the same tree.
    std::vector<uint64_t> sync_points() const;
    // The call that the armed fault failed, if it was reached; else the first write that
    // found the disk full.
    std::optional<FaultHit> fault_hit() const;

    // The tree as the processes see it now.
    FileTree live_tree() const;
    // What a power cut leaves: the tree fixed at the cut, or, before one, what a cut now
    // would leave.
    FileTree surviving_tree() const;

    // Ends the serving thread and unmounts; nothing must use the mount any more.
    void unmount();

    struct Impl;

private:
    explicit FaultFs(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kbo::testing
