#include "files/scan.h"

#include <algorithm>

#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/native.h"

namespace kbo {

namespace {

// Depth-first; the path rule (which bounds the pieces of a path) bounds the recursion.
Status walk(const std::filesystem::path& dir, const std::string& prefix, PathRule rule, FolderCheck folders,
            const FileVisitor& visit, size_t& files) {
    KBO_TRY(folders == FolderCheck::Private ? check_private_dir(dir) : check_dir(dir));
    // The listing tells each entry's own kind, so a file costs no metadata call here;
    // whoever opens it later checks what it opened.
    KBO_TRY_ASSIGN(const auto entries, platform::list_dir_entries(dir));
    for (const platform::DirEntry& entry : entries) {
        const auto name = platform::native_to_utf8(entry.name);
        if (!name) return Error::msg(k_file_name_not_unicode);
        const std::string relative = prefix + "/" + *name;
        KBO_TRY(rule(relative));
        switch (entry.kind) {
            case platform::EntryKind::Directory:
                KBO_TRY(walk(dir / entry.name, relative, rule, folders, visit, files));
                break;
            case platform::EntryKind::RegularFile:
                if (files >= k_max_game_data_files) return Error::msg(k_too_many_game_files);
                ++files;
                KBO_TRY(visit(relative));
                break;
            case platform::EntryKind::Link:
            case platform::EntryKind::Other:
                // Other kinds (FIFOs, sockets, devices) are refused like links: a FIFO
                // would block the reader that later hashes it.
                return Error::msg(k_links_in_game_data);
        }
    }
    return ok();
}

}  // namespace

Status visit_assets(const std::filesystem::path& assets_dir, std::string_view root, PathRule rule,
                    FolderCheck folders, const FileVisitor& visit) {
    size_t files = 0;
    // The root's package path is the caller's, whatever the folder is called on disk.
    return walk(assets_dir, std::string(root), rule, folders, visit, files);
}

Result<std::vector<std::string>> scan_assets(const std::filesystem::path& assets_dir, std::string_view root,
                                             PathRule rule, FolderCheck folders) {
    std::vector<std::string> out;
    KBO_TRY(visit_assets(assets_dir, root, rule, folders, [&out](std::string_view path) {
        out.emplace_back(path);
        return ok();
    }));
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace kbo
