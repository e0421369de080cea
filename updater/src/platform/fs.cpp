#include "platform/fs.h"

#include "platform/os_error.h"

// What the file system layer builds from its own primitives, the same on every system.

namespace kbo::platform {

Status create_dirs(const fs::path& path) {
    if (path.empty()) return ok();
    auto kind = link_kind(path);
    if (kind.ok()) {
        if (*kind == EntryKind::Directory) return ok();
        return not_a_directory_error();
    }
    if (!is_not_found(kind.error())) return std::move(kind).error();
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) KBO_TRY(create_dirs(parent));
    auto made = create_dir(path);
    // Another process may have made it in the meantime.
    if (!made.ok() && is_already_exists(made.error())) {
        KBO_TRY_ASSIGN(auto again, link_kind(path));
        if (again == EntryKind::Directory) return ok();
    }
    return made;
}

Status remove_tree(const fs::path& path) {
    const fs::path parent = path.parent_path();
    KBO_TRY_ASSIGN(const Dir folder, Dir::open(parent.empty() ? fs::path(".") : parent));
    return folder.remove_tree(path.filename().native());
}

// The walk holds every folder it descends into open and names entries only relative to
// it: a folder that is swapped for a link after it was listed is then removed as a link
// or left, and what the link points to is never reached.
Status Dir::remove_tree(const NativeString& name) const {
    KBO_TRY_ASSIGN(const EntryKind kind, kind_of(name));
    if (kind != EntryKind::Directory) return remove_file(name);
    auto opened = open_dir(name);
    if (!opened.ok()) {
        // No longer a folder: whatever took its place is removed as itself.
        auto now = kind_of(name);
        if (now.ok() && *now != EntryKind::Directory) return remove_file(name);
        return std::move(opened).error();
    }
    Status first = ok();
    {
        const Dir child = std::move(opened).value();
        auto names = child.list();
        if (!names.ok()) return std::move(names).error();
        for (const NativeString& entry : *names) {
            Status removed = child.remove_tree(entry);
            if (!removed.ok() && first.ok()) first = std::move(removed);
        }
    }
    // The child is closed first: Windows refuses to remove a folder that is held open.
    Status removed = remove_empty_dir(name);
    if (first.ok()) return removed;
    return first;
}

}  // namespace kbo::platform
