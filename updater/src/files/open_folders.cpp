/*
 * Walks a path folder by folder, keeping the open chain of the previous call as far as its names
 * match and opening the rest, each relative to the one above. After a/b/c/deep, the path a/b/side
 * keeps a and b, drops c and opens nothing. The returned pointer aims at the root or into that
 * chain, so it holds only until the next call.
 */
#include "files/open_folders.h"

#include "platform/native.h"

namespace kbo {

Result<const platform::Dir*> OpenFolders::folder_of(std::string_view path, MakeFolders make) {
    size_t depth = 0;
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        const std::string_view name = path.substr(start, slash - start);
        start = slash + 1;
        if (depth < m_open.size() && m_open[depth].first == name) {
            ++depth;
            continue;
        }
        // At the first differing name the old tail goes, so back() is the folder above for this
        // piece.
        m_open.resize(depth);
        const platform::Dir& above = depth == 0 ? m_root : m_open.back().second;
        const platform::NativeString native = platform::utf8_to_native(name);
        // A folder is created once; after that it only needs opening again.
        const std::string_view below_root = path.substr(0, slash);
        const bool is_new = make == MakeFolders::Yes && m_made.emplace(below_root).second;
        Result<platform::Dir> opened = is_new ? above.create_or_open_dir(native) : above.open_dir(native);
        if (!opened.ok()) {
            // Forgotten again, so that a later call retries the creation.
            if (is_new) m_made.erase(std::string(below_root));
            m_open.clear();
            return std::move(opened).error();
        }
        m_open.emplace_back(std::string(name), std::move(opened).value());
        ++depth;
    }
    m_open.resize(depth);
    return depth == 0 ? &m_root : &m_open.back().second;
}

std::string_view last_piece(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kbo
