#include "files/scan.h"

#include <algorithm>

#include "files/safe_files.h"
#include "manifest/layout.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"

namespace kbo {

namespace {

// The package-path prefix of the tree's root, whatever the folder is called on disk.

// Depth-first; the package path rules (at most 16 pieces) bound the recursion.
Status walk(const std::filesystem::path& dir, const std::string& prefix, FolderCheck folders,
            std::vector<std::string>& out) {
    KBO_TRY(folders == FolderCheck::Private ? check_private_dir(dir) : check_dir(dir));
    KBO_TRY_ASSIGN(const auto names, platform::list_dir(dir));
    for (const auto& native : names) {
        const auto name = platform::native_to_utf8(native);
        if (!name) return Error::msg(k_file_name_not_unicode);
        const std::string relative = prefix + "/" + *name;
        KBO_TRY(check_package_path(relative));
        const std::filesystem::path full = dir / native;
        KBO_TRY_ASSIGN(const platform::EntryKind kind, platform::link_kind(full));
        switch (kind) {
            case platform::EntryKind::Directory:
                KBO_TRY(walk(full, relative, folders, out));
                break;
            case platform::EntryKind::RegularFile:
                if (out.size() >= k_max_game_data_files) return Error::msg(k_too_many_game_files);
                out.push_back(relative);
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

Result<std::vector<std::string>> scan_assets(const std::filesystem::path& assets_dir, FolderCheck folders) {
    std::vector<std::string> out;
    KBO_TRY(walk(assets_dir, std::string(k_assets_dir), folders, out));
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace kbo
