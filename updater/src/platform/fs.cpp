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

// A link or any other non-folder is removed as itself, never followed.
Status remove_tree(const fs::path& path) {
    KBO_TRY_ASSIGN(const EntryKind kind, link_kind(path));
    if (kind != EntryKind::Directory) return remove_file(path);
    KBO_TRY_ASSIGN(auto names, list_dir(path));
    for (const auto& name : names) KBO_TRY(remove_tree(path / name));
    return remove_empty_dir(path);
}

}  // namespace kbo::platform
