#include "files/open_folders.h"

#include "platform/native.h"
#include "testing/testing.h"

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The content of the file at `path` as read through the folder folder_of hands out.
std::string read_through(OpenFolders& folders, std::string_view path) {
    auto holder = folders.folder_of(path);
    if (!holder.ok()) return "error: " + holder.error().render();
    auto opened = (*holder)->open_read(platform::utf8_to_native(last_piece(path)));
    if (!opened.ok()) return "error: " + opened.error().render();
    std::string content(64, '\0');
    auto n = opened->file.read(std::span(reinterpret_cast<unsigned char*>(content.data()), content.size()));
    if (!n.ok()) return "error: " + n.error().render();
    content.resize(*n);
    return content;
}

// Paths in any order, at any depth, reach their own folders, also when a later path
// leaves part of the chain and comes back.
TEST(OpenFolders, ReachesEachFilesOwnFolder) {
    TempDir t;
    const std::vector<std::string> paths = {"top", "a/b/c/deep", "a/b/side", "a/other", "x/y", "a/b/c/again", "top2"};
    for (const std::string& path : paths) write_file(t / path, "content of " + path);
    auto root = platform::Dir::open(t.path());
    ASSERT_THAT(root, IsOk());
    OpenFolders folders(*root);
    for (const std::string& path : paths) EXPECT_EQ(read_through(folders, path), "content of " + path) << path;
    EXPECT_EQ(last_piece("top"), "top");
    EXPECT_EQ(last_piece("a/b/c/deep"), "deep");
}

// Missing folders are made only when asked, and each only once: a folder this object
// made and someone removed since is not made again, the open fails.
TEST(OpenFolders, MakesMissingFoldersOnceWhenAsked) {
    TempDir t;
    auto root = platform::Dir::open(t.path());
    ASSERT_THAT(root, IsOk());
    OpenFolders folders(*root);
    EXPECT_FALSE(folders.folder_of("a/b/file").ok());
    EXPECT_FALSE(fs::exists(t / "a"));
    ASSERT_THAT(folders.folder_of("a/b/file", MakeFolders::Yes), IsOk());
    EXPECT_TRUE(fs::is_directory(t / "a" / "b"));
    ASSERT_THAT(folders.folder_of("c/file", MakeFolders::Yes), IsOk());
    fs::remove(t / "a" / "b");
    EXPECT_THAT(folders.folder_of("a/b/again", MakeFolders::Yes), FailsWith(testing::os_text(testing::OsFailure::NotFound)));
    EXPECT_FALSE(fs::exists(t / "a" / "b"));
}

TEST(OpenFolders, NeverFollowsALinkOnTheWay) {
    TempDir t;
    write_file(t / "outside" / "file", "outside");
    fs::create_directory(t / "root");
    KBO_LINK_OR_SKIP(t / "outside", t / "root" / "link", testing::LinkTo::Folder);
    auto root = platform::Dir::open(t / "root");
    ASSERT_THAT(root, IsOk());
    OpenFolders folders(*root);
    EXPECT_FALSE(folders.folder_of("link/file").ok());
    EXPECT_FALSE(folders.folder_of("link/new/file", MakeFolders::Yes).ok());
    EXPECT_FALSE(fs::exists(t / "outside" / "new"));
}

}  // namespace
}  // namespace kbo
