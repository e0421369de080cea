// Serves an in-memory folder tree through FUSE, so that a test can make a chosen call fail, fill
// the disk, turn it read-only or cut the power, and then look at what would be left. Mounting
// builds nodes from a FileTree and starts one thread that runs the libfuse loop; a kernel request
// reaches an op_ function, which runs its work through serve() under the Impl mutex. Test threads
// take the same mutex to arm faults and read counters. Nodes carry a live and a durable state:
// ordinary calls touch the live one, fsync copies live to durable, and a power cut keeps the
// durable one. The mount must be ended before the Impl is freed, because the serving thread uses
// it through a raw pointer.
#define FUSE_USE_VERSION 31
#include "testing/fault_fs.h"

#include <fuse.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kbo::testing {

namespace {

struct Node;
using NodePtr = std::shared_ptr<Node>;
using Children = std::map<std::string, NodePtr>;

// One file or folder. `data` and `children` are what the processes see; the durable_
// members what a power cut leaves: set by fsync and by fsync of the folder.
struct Node {
    bool folder = false;
    // Permission bits only; the file type is added in fill_stat. There is no durable copy, so a
    // chmod shows in the surviving tree without any fsync.
    uint32_t mode = 0644;
    uint64_t ino = 0;
    // The two differ from the first write after an fsync until the next one. A file created but
    // never synced has empty durable_data, so if only its folder was synced it survives with no
    // content.
    std::string data, durable_data;
    // Both maps point at the same nodes; only the set of names differs. A node removed from the
    // live map lives on while the durable map or an open handle still refers to it.
    Children children, durable_children;
};

// Sizes the counter array, which is indexed by the numeric value of a FaultKind, so the kinds must
// number from 0 without gaps up to this size.
constexpr size_t k_kinds = std::size(k_fault_kinds);
constexpr uint64_t k_block = 4096;

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives no parts, which is how find()
// arrives at the root.
std::vector<std::string> split(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = path; *c; ++c) {
        if (*c == '/') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += *c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// Adds the tree below `node` to `out`, through the live or the durable view.
void collect(const Node& node, const std::string& prefix, bool durable, FileTree& out,
             std::set<const Node*>& seen_folders) {
    // The conditional picks one of two maps of the same type, so it yields a reference and copies
    // nothing.
    for (const auto& [name, child] : durable ? node.durable_children : node.children) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        FileTree::Entry entry;
        entry.folder = child->folder;
        entry.mode = child->mode;
        if (!child->folder) entry.content = durable ? child->durable_data : child->data;
        out.entries[path] = std::move(entry);
        // A folder reached twice (a folder renamed between two folders that were synced
        // at different times) is written once.
        if (child->folder && seen_folders.insert(child.get()).second)
            collect(*child, path, durable, out, seen_folders);
    }
}

// Walks the live names only, so a file that was removed stops counting at once, even while it is
// still open or still in a durable map. Names and folders cost nothing.
uint64_t content_bytes(const Node& node) {
    uint64_t sum = node.data.size();
    for (const auto& [name, child] : node.children) sum += content_bytes(*child);
    return sum;
}

void wake(int) {}

}  // namespace

const char* fault_kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::Open: return "open";
        case FaultKind::Create: return "create";
        case FaultKind::Write: return "write";
        case FaultKind::Fsync: return "fsync";
        case FaultKind::FsyncDir: return "folder fsync";
        case FaultKind::Rename: return "rename";
        case FaultKind::Unlink: return "unlink";
        case FaultKind::Mkdir: return "mkdir";
        case FaultKind::Read: return "read";
    }
    // Reached only for a value outside the enum; the switch has no default, so a compiler can warn
    // when a new kind is left out.
    return "?";
}

// Keys are relative to the folder with '/' between parts, the form that mount() and write_tree()
// take. Problems are reported as test failures, but the walk goes on.
FileTree read_tree(const fs::path& folder) {
    FileTree tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        FileTree::Entry entry;
        // symlink_status does not follow links, so a link is seen as a link and reported rather
        // than read as its target.
        const auto status = it->symlink_status();
        EXPECT_FALSE(fs::is_symlink(status)) << "a link in a tree to mount: " << it->path();
        entry.folder = fs::is_directory(status);
        entry.mode = static_cast<uint32_t>(status.permissions()) & 07777;
        if (!entry.folder) {
            std::ifstream in(it->path(), std::ios::binary);
            EXPECT_TRUE(in.good()) << it->path();
            entry.content.assign(std::istreambuf_iterator<char>(in), {});
        }
        tree.entries[relative] = std::move(entry);
    }
    return tree;
}

// Empties the folder first, so that nothing from an earlier tree is left among the new entries.
// The entries must come with a folder before its contents, since create_directory makes one level
// only.
void write_tree(const FileTree& tree, const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    for (const auto& [relative, entry] : tree.entries) {
        const fs::path path = folder / relative;
        if (entry.folder) {
            fs::create_directory(path);
        } else {
            std::ofstream out(path, std::ios::binary);
            out.write(entry.content.data(), static_cast<std::streamsize>(entry.content.size()));
            EXPECT_TRUE(out.good()) << path;
        }
        fs::permissions(path, static_cast<fs::perms>(entry.mode));
    }
}

struct FaultFs::Impl {
    // Guards the fields that both the serving thread and test threads use. It is not recursive, so
    // code that runs under it must not call the public FaultFs methods.
    mutable std::mutex mutex;
    NodePtr root;
    uint64_t next_ino = 1;
    struct Handle {
        // Shared ownership keeps the content readable and writable through the handle after the
        // name was removed or replaced.
        NodePtr node;
        std::string path;  // as opened
    };
    std::map<uint64_t, Handle> handles;
    // Starts at 1 because node_of takes a handle number of 0 to mean that no handle was given.
    uint64_t next_handle = 1;

    // Counted since the mount and never reset, not even by fail(); the numbers in Fault and
    // FaultHit refer to these counts.
    std::array<uint64_t, k_kinds> call_counts{};
    uint64_t change_count = 0;
    // The values of change_count at which an fsync of a file or a folder succeeded, in rising
    // order.
    std::vector<uint64_t> syncs;
    std::optional<Fault> fault;
    std::optional<FaultHit> hit;
    // The file whose read failed: it keeps failing, like a bad block (the kernel retries
    // a failed read-ahead with a read of its own, which would otherwise succeed).
    const Node* bad_file = nullptr;
    std::optional<uint64_t> capacity;
    bool read_only = false;

    std::optional<uint64_t> cut_after;
    std::function<void()> on_cut;
    bool cut = false;
    FileTree survivors;

    fuse* session = nullptr;
    fs::path mountpoint;
    std::thread thread;
    // Atomic because the loop thread clears it and unmount() polls it without taking the mutex.
    std::atomic<bool> serving{false};

    NodePtr make(bool folder, uint32_t mode) {
        auto node = std::make_shared<Node>();
        node->folder = folder;
        node->mode = mode & 07777;
        node->ino = next_ino++;
        return node;
    }

    // Null for a missing part, for a path that goes through a file, and for a null path, which
    // libfuse may pass because nullpath_ok is set.
    NodePtr find(const char* path) const {
        if (path == nullptr) return nullptr;
        NodePtr node = root;
        for (const std::string& part : split(path)) {
            if (!node->folder) return nullptr;
            auto it = node->children.find(part);
            if (it == node->children.end()) return nullptr;
            node = it->second;
        }
        return node;
    }

    // The folder that holds `path` and the last name of it; no folder when a part of the
    // way is missing.
    std::pair<NodePtr, std::string> parent_of(const char* path) const {
        // The last name need not exist, so creating calls can use this too. For "/a/b" the result
        // is the node of "a" and the name "b"; the root has no parent and yields no folder.
        std::vector<std::string> parts = split(path);
        if (parts.empty()) return {nullptr, ""};
        std::string name = std::move(parts.back());
        parts.pop_back();
        NodePtr node = root;
        for (const std::string& part : parts) {
            auto it = node->children.find(part);
            if (it == node->children.end() || !it->second->folder) return {nullptr, ""};
            node = it->second;
        }
        return {node, name};
    }

    // The handle comes before the path: after a rename or removal the path may name nothing or
    // another file, while the open descriptor must still reach its own node.
    NodePtr node_of(const char* path, const fuse_file_info* fi) const {
        if (fi != nullptr && fi->fh != 0) {
            auto it = handles.find(fi->fh);
            if (it != handles.end()) return it->second.node;
        }
        return find(path);
    }

    uint64_t open_handle(NodePtr node, const char* path) {
        const uint64_t h = next_handle++;
        handles[h] = Handle{std::move(node), path ? path : ""};
        return h;
    }

    // Counts a call on `path` or, when the call names none, on the file opened as `fi`;
    // the error it must fail with, or 0. After a power cut everything fails.
    int enter(FaultKind kind, const char* path, const fuse_file_info* fi = nullptr) {
        // Tested before counting, so the counters stay as they were when the power was cut.
        if (cut) return EIO;
        // Numbers start at 1, and a call counts even if it later fails for another reason such as
        // a missing file. With a fault on Write call 3, two writes pass, the third fails and the
        // fourth passes again.
        const uint64_t n = ++call_counts[static_cast<size_t>(kind)];
        if (fault && fault->kind == kind && fault->call == n) {
            std::string name = path ? path : "";
            if (name.empty() && fi != nullptr) {
                if (auto it = handles.find(fi->fh); it != handles.end()) name = it->second.path;
            }
            hit = FaultHit{kind, n, std::move(name)};
            return fault->error;
        }
        return 0;
    }

    // The first write that found the disk full counts as the fault's hit, unless an armed
    // fault was hit before.
    void note_full(const char* path, const fuse_file_info* fi = nullptr) {
        if (hit) return;
        std::string name = path ? path : "";
        if (name.empty() && fi != nullptr) {
            if (auto it = handles.find(fi->fh); it != handles.end()) name = it->second.path;
        }
        // The call number is that of the latest write counted by enter(). A truncate that does not
        // fit is also reported here as kind Write, though it is not counted as one.
        hit = FaultHit{FaultKind::Write, call_counts[static_cast<size_t>(FaultKind::Write)], std::move(name)};
    }

    // A change refused by a file system that went read-only.
    bool refuses_changes() const { return read_only && !cut; }

    // After a disk-changing call did its work.
    void changed(bool made_durable) {
        ++change_count;
        if (made_durable) syncs.push_back(change_count);
        if (cut_after && *cut_after == change_count) {
            survivors = tree(true);
            cut = true;
        }
    }

    FileTree tree(bool durable) const {
        FileTree out;
        // The root starts out as seen, so collect() never descends into it again from below.
        std::set<const Node*> seen{root.get()};
        collect(*root, "", durable, out, seen);
        return out;
    }

    // How many bytes a write may add.
    uint64_t room() const {
        if (!capacity) return UINT64_MAX;
        const uint64_t used = content_bytes(*root);
        // A capacity set below the present use leaves no room but removes nothing. With a capacity
        // of 10000 and 9000 used, 1000 bytes may be added.
        return used >= *capacity ? 0 : *capacity - used;
    }
};

namespace {

// The private data is the Impl pointer handed to fuse_new and returned again by op_init.
FaultFs::Impl& impl() { return *static_cast<FaultFs::Impl*>(fuse_get_context()->private_data); }

// Runs `body` under the lock; then, outside it, the power cut's action if the call cut
// the power.
template <typename Body>
int serve(Body&& body) {
    FaultFs::Impl& fs = impl();
    std::function<void()> action;
    int result;
    {
        std::lock_guard lock(fs.mutex);
        result = body(fs);
        // The exchange empties on_cut, so the action runs once although later calls also find cut
        // set.
        if (fs.cut && fs.on_cut) action = std::exchange(fs.on_cut, {});
    }
    // Runs outside the lock so that the action may call FaultFs methods, and before the reply, so
    // the process whose call cut the power is still waiting for its answer. It runs on the only
    // serving thread, so it must not touch files below the mountpoint: nobody would answer it.
    if (action) action();
    return result;
}

void fill_stat(const Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = node.ino;
    st->st_mode = (node.folder ? S_IFDIR : S_IFREG) | node.mode;
    st->st_nlink = node.folder ? 2 : 1;
    // Reports the serving process as owner, since owners are not stored; see op_chown.
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = static_cast<off_t>(node.folder ? 0 : node.data.size());
    st->st_blksize = k_block;
    // Counted in units of 512 bytes and rounded up: 513 bytes give (513 + 511) / 512 = 2 blocks.
    st->st_blocks = (st->st_size + 511) / 512;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    // Every lookup and attribute goes to this file system, so what a process sees is
    // always what it holds; names of removed open files go away at once.
    cfg->use_ino = 1;
    // Without this libfuse renames a removed open file to a hidden name, which would show up here
    // as an extra rename and an extra entry.
    cfg->hard_remove = 1;
    // Lets libfuse pass a null path for calls made on an open file, which is why the operations
    // look at the handle first.
    cfg->nullpath_ok = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    // With write-back caching the kernel would gather writes and send them later, so the counted
    // writes and their order would no longer follow what the process did.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // libfuse stores this result as the new private data, so returning anything else would break
    // impl().
    return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (fs.cut) return -EIO;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        fill_stat(*node, st);
        return 0;
    });
}

int op_access(const char* path, int) {
    return serve([&](FaultFs::Impl& fs) { return fs.find(path) ? 0 : -ENOENT; });
}

int op_mkdir(const char* path, mode_t mode) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Mkdir, path)) return -e;
        if (fs.refuses_changes()) return -EROFS;
        auto [parent, name] = fs.parent_of(path);
        if (!parent) return -ENOENT;
        if (parent->children.count(name)) return -EEXIST;
        // Only the live map gets the name; the new folder survives a power cut once its parent has
        // been synced.
        parent->children[name] = fs.make(true, mode);
        fs.changed(false);
        return 0;
    });
}

// Files and folders share the Unlink kind and its counter, so an rmdir also moves the call numbers
// of later unlinks. The name stays in the parent's durable map until that folder is synced, so a
// power cut before then brings the entry back.
int remove_entry(const char* path, bool folder) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Unlink, path)) return -e;
        if (fs.refuses_changes()) return -EROFS;
        auto [parent, name] = fs.parent_of(path);
        if (!parent) return -ENOENT;
        auto it = parent->children.find(name);
        if (it == parent->children.end()) return -ENOENT;
        if (folder && !it->second->folder) return -ENOTDIR;
        if (!folder && it->second->folder) return -EISDIR;
        if (folder && !it->second->children.empty()) return -ENOTEMPTY;
        parent->children.erase(it);
        fs.changed(false);
        return 0;
    });
}

int op_unlink(const char* path) { return remove_entry(path, false); }
int op_rmdir(const char* path) { return remove_entry(path, true); }

int op_rename(const char* from, const char* to, unsigned int flags) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Rename, from)) return -e;
        if (fs.refuses_changes()) return -EROFS;
        // Only the no-replace flag is supported; others, such as an exchange of two names, are
        // refused.
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
        auto [from_parent, from_name] = fs.parent_of(from);
        auto [to_parent, to_name] = fs.parent_of(to);
        if (!from_parent || !to_parent) return -ENOENT;
        auto source = from_parent->children.find(from_name);
        if (source == from_parent->children.end()) return -ENOENT;
        // A reference of its own, because the erase below drops the one held by the source folder.
        NodePtr moving = source->second;
        // A folder cannot move into itself.
        if (moving->folder) {
            const std::string from_text = from, to_text = to;
            // The added slash keeps siblings apart: moving "/a" to "/a/b" is refused, while "/a"
            // to "/ab" is allowed.
            if (to_text.rfind(from_text + "/", 0) == 0) return -EINVAL;
        }
        if (auto target = to_parent->children.find(to_name); target != to_parent->children.end()) {
            // Renaming a node onto itself succeeds without being counted as a change, and is
            // decided before the no-replace test.
            if (target->second == moving) return 0;
            if (flags & RENAME_NOREPLACE) return -EEXIST;
            if (moving->folder && !target->second->folder) return -ENOTDIR;
            if (!moving->folder && target->second->folder) return -EISDIR;
            if (target->second->folder && !target->second->children.empty()) return -ENOTEMPTY;
        }
        from_parent->children.erase(from_name);
        // Replaces any target in one step under the lock. Only live maps change: between two
        // folders, a cut after syncing just the target leaves the file under both names, and after
        // syncing just the source under neither.
        to_parent->children[to_name] = std::move(moving);
        fs.changed(false);
        return 0;
    });
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (fs.cut) return -EIO;
        if (fs.refuses_changes()) return -EROFS;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        node->mode = mode & 07777;
        return 0;
    });
}

int op_chown(const char* path, uid_t, gid_t, fuse_file_info* fi) {
    // Owners are not stored; the call succeeds if the node exists, so programs that set them can
    // go on.
    return serve([&](FaultFs::Impl& fs) { return fs.cut ? -EIO : fs.node_of(path, fi) ? 0 : -ENOENT; });
}

int op_utimens(const char* path, const timespec*, fuse_file_info* fi) {
    // Times are not stored either, and the call is accepted in the same way.
    return serve([&](FaultFs::Impl& fs) { return fs.cut ? -EIO : fs.node_of(path, fi) ? 0 : -ENOENT; });
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (fs.cut) return -EIO;
        if (fs.refuses_changes()) return -EROFS;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        if (node->folder) return -EISDIR;
        const uint64_t wanted = static_cast<uint64_t>(size);
        // Only growth needs room, so a full disk can still be shortened. The test on size comes
        // first because the subtraction is unsigned.
        if (wanted > node->data.size() && wanted - node->data.size() > fs.room()) {
            fs.note_full(path);
            return -ENOSPC;
        }
        node->data.resize(wanted, '\0');
        fs.changed(false);
        return 0;
    });
}

int op_open(const char* path, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Open, path)) return -e;
        // Opening for reading still works on a read-only file system; any mode that allows writing
        // is refused here, before a write is tried.
        if (fs.refuses_changes() && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
        NodePtr node = fs.find(path);
        if (!node) return -ENOENT;
        if (node->folder) return -EISDIR;
        fi->fh = fs.open_handle(std::move(node), path);
        // Makes the kernel drop the pages it cached for this file, so reads after a new open come
        // back to op_read.
        fi->keep_cache = 0;
        fi->direct_io = 0;
        return 0;
    });
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Create, path)) return -e;
        if (fs.refuses_changes()) return -EROFS;
        auto [parent, name] = fs.parent_of(path);
        if (!parent) return -ENOENT;
        NodePtr node;
        if (auto it = parent->children.find(name); it != parent->children.end()) {
            if (fi->flags & O_EXCL) return -EEXIST;
            if (it->second->folder) return -EISDIR;
            node = it->second;
            // Clears the live content only; the durable content stays until the next fsync, so a
            // cut before then gives the old bytes back.
            if (fi->flags & O_TRUNC) node->data.clear();
        } else {
            node = fs.make(false, mode);
            parent->children[name] = node;
        }
        fi->fh = fs.open_handle(std::move(node), path);
        // Counted as a change even when the file already existed and was merely opened.
        fs.changed(false);
        return 0;
    });
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        // Looked up before enter(), because a read that is made to fail must remember its node in
        // bad_file.
        NodePtr node = fs.node_of(path, fi);
        if (int e = fs.enter(FaultKind::Read, path, fi)) {
            if (fs.hit && fs.hit->call == fs.call_counts[static_cast<size_t>(FaultKind::Read)]) fs.bad_file = node.get();
            return -e;
        }
        if (!node) return -ENOENT;
        // The node is not null here, so an unset bad_file cannot match. When it matches, a fault
        // was armed, and fail() replaces the fault and clears bad_file together, so the error is
        // the one that first hit this file.
        if (node.get() == fs.bad_file) return -fs.fault->error;
        const uint64_t start = static_cast<uint64_t>(off);
        if (start >= node->data.size()) return 0;
        // A read across the end is shortened: 10 bytes of data, offset 8 and a request for 4096
        // give 2 bytes.
        const size_t n = std::min<uint64_t>(size, node->data.size() - start);
        std::memcpy(buf, node->data.data() + start, n);
        return static_cast<int>(n);
    });
}

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Write, path, fi)) return -e;
        if (fs.refuses_changes()) return -EROFS;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        const uint64_t start = static_cast<uint64_t>(off);
        uint64_t end = start + size;
        // Overwriting bytes that exist needs no room, so it works on a full disk.
        if (end > node->data.size()) {
            // What does not fit is not written; a write of which nothing fits fails.
            const uint64_t room = fs.room();
            // The largest size the file may reach. Without a capacity room() is UINT64_MAX, and
            // adding the size to that would wrap around, hence the comparison first.
            const uint64_t limit = room > UINT64_MAX - node->data.size() ? UINT64_MAX : node->data.size() + room;
            if (end > limit) {
                fs.note_full(path, fi);
                // With 100 bytes in the file and room for 50 the limit is 150. Writing 100 bytes
                // at offset 100 stores 50 and returns 50; the next write, at offset 150, fails.
                if (limit <= start) return -ENOSPC;
                end = limit;
            }
        }
        // A write that starts past the end fills the gap with zero bytes, and these use up room as
        // well.
        if (end > node->data.size()) node->data.resize(end, '\0');
        std::memcpy(node->data.data() + start, buf, end - start);
        fs.changed(false);
        return static_cast<int>(end - start);
    });
}

int op_statfs(const char*, struct statvfs* st) {
    return serve([&](FaultFs::Impl& fs) {
        std::memset(st, 0, sizeof *st);
        const uint64_t used = content_bytes(*fs.root);
        // Without a capacity the disk always appears to have 1 GiB free beyond what is used.
        const uint64_t total = fs.capacity ? *fs.capacity : used + (1ull << 30);
        st->f_bsize = st->f_frsize = k_block;
        st->f_blocks = total / k_block;
        // Whole blocks only, so up to 4095 bytes that op_write would still accept are not shown as
        // free.
        st->f_bfree = st->f_bavail = (total > used ? total - used : 0) / k_block;
        st->f_files = st->f_ffree = st->f_favail = 1u << 20;
        st->f_namemax = 255;
        return 0;
    });
}

int op_release(const char*, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        // Drops the handle's hold on the node, which frees a removed file if no durable map names
        // it either.
        fs.handles.erase(fi->fh);
        return 0;
    });
}

// Closing a file succeeds and makes nothing durable; only the fsync calls do that.
int op_flush(const char*, fuse_file_info*) { return 0; }

int op_fsync(const char* path, int, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::Fsync, path, fi)) return -e;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        // Saves the content but not the name: a new file that was synced is still missing after a
        // cut unless its folder was synced too.
        node->durable_data = node->data;
        fs.changed(true);
        return 0;
    });
}

int op_opendir(const char* path, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (fs.cut) return -EIO;
        NodePtr node = fs.find(path);
        if (!node) return -ENOENT;
        if (!node->folder) return -ENOTDIR;
        fi->fh = fs.open_handle(std::move(node), path);
        return 0;
    });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    return serve([&](FaultFs::Impl& fs) {
        if (fs.cut) return -EIO;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        // Offset 0 for each entry tells libfuse to gather the whole listing in one call, so the
        // offset parameter is not needed.
        filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
        filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
        for (const auto& [name, child] : node->children) {
            struct stat st;
            fill_stat(*child, &st);
            filler(buf, name.c_str(), &st, 0, fuse_fill_dir_flags{});
        }
        return 0;
    });
}

// Files and folders share one handle map, so the same release serves both.
int op_releasedir(const char* path, fuse_file_info* fi) { return op_release(path, fi); }

int op_fsyncdir(const char* path, int, fuse_file_info* fi) {
    return serve([&](FaultFs::Impl& fs) {
        if (int e = fs.enter(FaultKind::FsyncDir, path, fi)) return -e;
        NodePtr node = fs.node_of(path, fi);
        if (!node) return -ENOENT;
        // Copies the names and node pointers of this one folder, not what lies deeper. As the
        // nodes are shared, a later fsync of a child's content also shows through this map.
        node->durable_children = node->children;
        fs.changed(true);
        return 0;
    });
}

// Operations not set here stay null; links are among them, which matches read_tree reporting any
// link.
const fuse_operations k_operations = [] {
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.access = op_access;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.utimens = op_utimens;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    return ops;
}();

}  // namespace

FaultFs::FaultFs(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<FaultFs> FaultFs::mount(const fs::path& mountpoint, const FileTree& tree) {
    auto impl = std::make_unique<Impl>();
    impl->root = impl->make(true, 0755);
    for (const auto& [relative, entry] : tree.entries) {
        const auto [parent, name] = impl->parent_of(("/" + relative).c_str());
        if (!parent) {
            ADD_FAILURE() << "a tree entry without its folder: " << relative;
            return nullptr;
        }
        NodePtr node = impl->make(entry.folder, entry.mode);
        // The mounted tree counts as fully synced, and it is built without changed(), so the
        // change numbers start with the first call from a process.
        node->data = node->durable_data = entry.content;
        parent->children[name] = node;
        parent->durable_children[name] = node;
    }
    impl->mountpoint = mountpoint;

    // The serving thread is woken by a signal when it must stop; the handler does
    // nothing, and without SA_RESTART the read of the device returns.
    static std::once_flag handler_installed;
    // The handler belongs to the whole process: the first mount replaces whatever SIGUSR2 did
    // before, and later mounts leave it as it is.
    std::call_once(handler_installed, [] {
        struct sigaction action {};
        action.sa_handler = wake;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
    });

    const char* argv[] = {"kbo-fault-fs", "-o", "fsname=kbo-fault-fs,subtype=kbo-fault-fs"};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(std::size(argv)), const_cast<char**>(argv));
    impl->session = fuse_new(&args, &k_operations, sizeof k_operations, impl.get());
    fuse_opt_free_args(&args);  // fuse_new copies what it keeps
    if (impl->session == nullptr) {
        ADD_FAILURE() << "fuse_new failed";
        return nullptr;
    }
    if (fuse_mount(impl->session, mountpoint.c_str()) != 0) {
        ADD_FAILURE() << "cannot mount the fault file system on " << mountpoint
                      << " (it needs /dev/fuse and the right to mount)";
        // The Impl does not destroy its session by itself, so this path must do it.
        fuse_destroy(impl->session);
        return nullptr;
    }
    // Set before the thread starts; set afterwards, it could overwrite the false of a loop that
    // ended at once, and unmount() would wait out its deadline.
    impl->serving = true;
    impl->thread = std::thread([fs = impl.get()] {
        // The single-threaded loop: requests are served one after another, so call and change
        // numbers follow the order in which they arrive.
        fuse_loop(fs->session);
        fs->serving = false;
    });
    // Moving the pointer leaves the Impl at the same address, which the thread and libfuse both
    // hold.
    return std::unique_ptr<FaultFs>(new FaultFs(std::move(impl)));
}

FaultFs::~FaultFs() { unmount(); }

void FaultFs::unmount() {
    // A completed unmount clears the session, so the destructor's call after it ends here.
    if (m_impl->session == nullptr) return;
    // Marks the loop to stop first, so that it ends rather than reads again once the unmount or a
    // signal wakes it.
    fuse_exit(m_impl->session);
    fuse_unmount(m_impl->session);
    // Unmounting ends the connection, which ends the loop; the signal covers a loop that
    // was between two reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_impl->serving && std::chrono::steady_clock::now() < deadline) {
        // Repeated, because a signal that lands just before the blocking read is used up without
        // waking it. The handle stays valid until the join, even if the loop has ended meanwhile.
        pthread_kill(m_impl->thread.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (m_impl->serving) {
        ADD_FAILURE() << "the fault file system's thread did not end";
        m_impl->thread.detach();
        m_impl.release();  // the thread still uses it
        return;
    }
    // Join before destroying: the loop uses the session until it returns.
    m_impl->thread.join();
    fuse_destroy(m_impl->session);
    m_impl->session = nullptr;
}

// The call number counts from the mount, not from here: after 4 writes, a fault on Write call 5
// hits the next one. The old hit is cleared so that fault_hit() speaks of this fault.
void FaultFs::fail(const Fault& fault) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->fault = fault;
    m_impl->hit.reset();
    m_impl->bad_file = nullptr;
}

void FaultFs::set_read_only(bool read_only) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->read_only = read_only;
}

// An empty value lifts the limit. Content already stored stays, even when it exceeds the new
// capacity.
void FaultFs::set_capacity(std::optional<uint64_t> bytes) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->capacity = bytes;
}

uint64_t FaultFs::used_bytes() const {
    std::lock_guard lock(m_impl->mutex);
    return content_bytes(*m_impl->root);
}

// The change number also counts from the mount and is compared for equality as changes happen, so
// it must be above changes() for the cut to come.
void FaultFs::cut_power_after(uint64_t change, std::function<void()> on_cut) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->cut_after = change;
    m_impl->on_cut = std::move(on_cut);
}

bool FaultFs::power_was_cut() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->cut;
}

uint64_t FaultFs::calls(FaultKind kind) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->call_counts[static_cast<size_t>(kind)];
}

uint64_t FaultFs::changes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->change_count;
}

std::vector<uint64_t> FaultFs::sync_points() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->syncs;
}

std::optional<FaultHit> FaultFs::fault_hit() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hit;
}

// After a cut this still shows the live state of that moment, including what was never synced.
FileTree FaultFs::live_tree() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->tree(false);
}

FileTree FaultFs::surviving_tree() const {
    std::lock_guard lock(m_impl->mutex);
    // Before a cut this answers what would be left if the power failed now; afterwards it is the
    // snapshot taken at the cut.
    return m_impl->cut ? m_impl->survivors : m_impl->tree(true);
}

}  // namespace kbo::testing
