#pragma once
// The folders on the way to a file below an open folder, held open from one file to the
// next, so that many files in few folders cost one open (or creation) per folder.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo {

// Whether OpenFolders::folder_of makes the folders that are missing or needs them there.
enum class MakeFolders { No, Yes };

// The chain of open folders from `root` to the folder of the file reached last. Every
// folder is opened relative to the one above it and refused when it is a link (the OS
// error), so a folder swapped for a link on the way leads nowhere else. The root must
// outlive this object. Not for sharing between threads.
class OpenFolders {
public:
    explicit OpenFolders(const platform::Dir& root) : m_root(root) {}

    // The open folder that holds the file at `path` ("/"-separated pieces below the
    // root; the last piece is the file's name). Folders of the chain that `path` shares
    // stay open; the others are opened, and with MakeFolders::Yes created first unless
    // this object made them before. An error of the OS ends the call unchanged.
    Result<const platform::Dir*> folder_of(std::string_view path, MakeFolders make = MakeFolders::No);

private:
    const platform::Dir& m_root;
    std::vector<std::pair<std::string, platform::Dir>> m_open;
    // The folders made (or found there) through this object, as paths below the root.
    std::unordered_set<std::string> m_made;
};

// The last piece of a "/"-separated path: a file's name in its folder.
std::string_view last_piece(std::string_view path);

}  // namespace kbo
