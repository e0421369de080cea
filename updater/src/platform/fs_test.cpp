// Folder removal and creation against someone who can write in the folders while they
// are walked: folders are swapped for links to a folder elsewhere, and that folder must
// come through every round untouched.
#include "platform/fs.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/private_file.h"
#include "testing/link_swapper.h"
#include "testing/testing.h"

namespace kbo::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr int k_rounds = 100;
constexpr int k_folders = 6;

std::string folder_name(int i) { return "d" + std::to_string(i); }

// Swaps the folders `tree/d<i>` for links to `outside` and back, in turn.
testing::LinkSwapper::Victims folders_of(const fs::path& tree) {
    return [tree](size_t n) -> std::optional<fs::path> { return tree / folder_name(static_cast<int>(n % k_folders)); };
}

// A folder elsewhere whose content has the same names as the tree's folders, so that a
// walk that crossed a link would find something to remove there.
void make_outside(const fs::path& outside) {
    write_file(outside / "precious", "keep");
    write_file(outside / "sub" / "precious", "keep");
}

void expect_outside_intact(const fs::path& outside, int round) {
    ASSERT_TRUE(fs::is_regular_file(outside / "precious")) << "round " << round;
    ASSERT_TRUE(fs::is_regular_file(outside / "sub" / "precious")) << "round " << round;
}

TEST(RemoveTree, NeverCrossesALinkSwappedInWhileItRuns) {
#ifdef _WIN32
    GTEST_SKIP() << testing::k_link_race_not_on_windows;
#endif
    TempDir dir;
    const fs::path outside = dir / "outside";
    make_outside(outside);
    for (int round = 0; round < k_rounds; ++round) {
        const fs::path tree = dir / "tree";
        for (int i = 0; i < k_folders; ++i) {
            write_file(tree / folder_name(i) / "precious", "x");
            write_file(tree / folder_name(i) / "sub" / "precious", "x");
        }
        const fs::path stash = dir / ("stash" + std::to_string(round));
        fs::create_directories(stash);
        {
            testing::LinkSwapper swapper(folders_of(tree), outside, stash);
            ASSERT_TRUE(swapper.wait_for_first_swap());
            (void)remove_tree(tree);
        }
        expect_outside_intact(outside, round);
        std::error_code ec;
        fs::remove_all(tree, ec);  // what the race left; links are removed, not followed
        fs::remove_all(stash, ec);
    }
}

TEST(DirCreate, NeverCreatesThroughALinkSwappedInWhileItRuns) {
#ifdef _WIN32
    GTEST_SKIP() << testing::k_link_race_not_on_windows;
#endif
    TempDir dir;
    const fs::path outside = dir / "outside";
    make_outside(outside);
    const fs::path tree = dir / "tree";
    for (int i = 0; i < k_folders; ++i) fs::create_directories(tree / folder_name(i));
    auto staging = Dir::open(tree);
    ASSERT_THAT(staging, IsOk());
    const fs::path stash = dir / "stash";
    fs::create_directories(stash);
    size_t created = 0;
    {
        testing::LinkSwapper swapper(folders_of(tree), outside, stash);
        ASSERT_TRUE(swapper.wait_for_first_swap());
        for (int round = 0; round < k_rounds; ++round) {
            // As staging creates an entry's folders and file: one component at a time.
            auto folder = staging->create_or_open_dir(utf8_to_native(folder_name(round % k_folders)));
            if (!folder.ok()) continue;
            auto sub = folder->create_or_open_dir(utf8_to_native("sub"));
            if (!sub.ok()) continue;
            if (sub->create_file(utf8_to_native("new-" + std::to_string(round)), FileMode::Data).ok()) ++created;
        }
    }
    // Nothing new outside: not in the linked folder, not in a folder below it.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"precious", "precious", "sub"}));
    EXPECT_GT(created, 0u);
}

TEST(Dir, RefusesLinksAndNonFolders) {
    TempDir dir;
    write_file(dir / "folder" / "file", "x");
    KBO_LINK_OR_SKIP(dir / "folder", dir / "link", testing::LinkTo::Folder);
    EXPECT_FALSE(Dir::open(dir / "link").ok());
    EXPECT_FALSE(Dir::open(dir / "folder" / "file").ok());
    {
        // Dropped before the removal below: on Windows a held folder cannot be removed.
        auto root = Dir::open(dir.path());
        ASSERT_THAT(root, IsOk());
        EXPECT_FALSE(root->open_dir(utf8_to_native("link")).ok());
        EXPECT_FALSE(root->create_or_open_dir(utf8_to_native("link")).ok());
        auto folder = root->create_or_open_dir(utf8_to_native("folder"));
        ASSERT_THAT(folder, IsOk());
        EXPECT_FALSE(folder->create_file(utf8_to_native("file"), FileMode::Data).ok());  // exists
        auto kind = root->kind_of(utf8_to_native("link"));
        ASSERT_THAT(kind, IsOk());
        EXPECT_EQ(*kind, EntryKind::Link);
    }

    if (testing::running_under_wine()) {
        GTEST_SKIP() << "wine removes no Unix link to a folder: it takes it for the folder, with its content";
    }
    // Removing a tree that holds a link removes the link and keeps what it points to.
    write_file(dir / "tree" / "a" / "b", "x");
    KBO_LINK_OR_SKIP(dir / "folder", dir / "tree" / "a" / "link", testing::LinkTo::Folder);
    EXPECT_THAT(remove_tree(dir / "tree"), IsOk());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(dir / "folder" / "file"), "x");
}

// What the launcher's folder check sees: the folders the product makes pass even below a
// folder that lets everyone add entries (as C:\ does), a folder anyone may write in does
// not, and neither does a link.
TEST(OthersCanChange, ProductFoldersPassAndOpenOnesDoNot) {
    TempDir dir;
    testing::let_everyone_add(dir.path());
    const fs::path root = dir / "install";
    ASSERT_THAT(create_private_dir(root), IsOk());
    ASSERT_THAT(create_dir(root / "versions"), IsOk());
    {
        auto versions = Dir::open(root / "versions");
        ASSERT_THAT(versions, IsOk());
        ASSERT_THAT(versions->create_or_open_dir(utf8_to_native("staged")), IsOk());
    }
    ASSERT_THAT(create_dir(root / "versions" / "open"), IsOk());
    testing::let_everyone_write(root / "versions" / "open");
    struct Case {
        fs::path folder;
        bool others;
    };
    std::vector<Case> cases = {
        {root, false},
        {root / "versions", false},
        {root / "versions" / "staged", false},
        {root / "versions" / "open", true},
    };
    std::string not_made;
    if (testing::make_link(root / "versions", root / "link", testing::LinkTo::Folder)) cases.push_back({root / "link", true});
    else testing::note_not_made(not_made, "a link to a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto others = others_can_change(c.folder);
        ASSERT_THAT(others, IsOk());
        EXPECT_EQ(*others, c.others);
    }
    EXPECT_FALSE(others_can_change(root / "missing").ok());
    if (!not_made.empty()) GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << ")";
}

// On every system: a folder above that lets everyone delete its entries is named, and a
// temporary folder as the system gives it passes all the way up.
TEST(UnsafeFolderAbove, NamesAFolderEveryoneMayChangeAndPassesTheSystemsOwn) {
    TempDir dir;
    const fs::path root = dir / "open" / "inst";
    fs::create_directories(root);
    auto unsafe = unsafe_folder_above(root);
    ASSERT_THAT(unsafe, IsOk());
    EXPECT_EQ(*unsafe, std::nullopt);
    testing::let_everyone_write(dir / "open");
    unsafe = unsafe_folder_above(root);
    ASSERT_THAT(unsafe, IsOk());
    EXPECT_EQ(*unsafe, std::optional<fs::path>(dir / "open"));
}

#ifndef _WIN32
// The folders above an installation: whoever may rename an entry on the way down could
// swap the whole tree after it was checked. A sticky folder lets others rename only their
// own entries; the nearest such folder is named.
TEST(UnsafeFolderAbove, RefusesFoldersWhereOthersCanRenameTheWayDown) {
    // nobody (65534) stands for another user; its group nogroup has a member besides root.
    auto run = [](const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; };
    struct Case {
        std::string name;
        std::string parent_mode;     // chmod of a/b, the parent of the root a/b/root
        std::string grand_mode;      // chmod of a
        std::string command;         // applied to a/b/root, or to a/b when it ends with " PARENT"
        std::string unsafe;          // the folder named, relative to the test folder; "" for none
    };
    const std::vector<Case> cases = {
        {"parent writable by everyone", "0777", "0755", "", "a/b"},
        {"sticky parent, root of the user", "1777", "0755", "", ""},
        {"sticky parent, root of another user", "1777", "0755", "chown 65534", "a/b"},
        {"parent writable by a shared group", "0775", "0755", "chgrp 65534 PARENT", "a/b"},
        {"parent of another user", "0755", "0755", "chown 65534 PARENT", "a/b"},
        {"grandparent writable by everyone", "0755", "0777", "", "a"},
        {"both: the nearest is named", "0777", "0777", "", "a/b"},
        {"nothing open", "0755", "0755", "", ""},
    };
    std::string not_made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "a" / "b" / "root";
        fs::create_directories(root);
        ASSERT_TRUE(run("chmod " + c.grand_mode + " '" + (dir / "a").string() + "'"));
        ASSERT_TRUE(run("chmod " + c.parent_mode + " '" + (dir / "a" / "b").string() + "'"));
        if (!c.command.empty()) {
            const bool on_parent = c.command.ends_with(" PARENT");
            const std::string command = on_parent ? c.command.substr(0, c.command.size() - 7) : c.command;
            if (!run(command + " '" + (on_parent ? dir / "a" / "b" : root).string() + "'")) {
                not_made += " [" + c.name + "]";
                continue;
            }
        }
        const auto unsafe = unsafe_folder_above(root);
        ASSERT_THAT(unsafe, IsOk());
        EXPECT_EQ(*unsafe, c.unsafe.empty() ? std::nullopt : std::optional<fs::path>(dir / c.unsafe));
    }
    if (!not_made.empty()) GTEST_SKIP() << "not made without root:" << not_made;
}


#endif

// A link on the way counts where it is and where it leads: the folder that holds the
// link, and the folders of its target.
TEST(UnsafeFolderAbove, JudgesALinkWhereItIsAndWhereItLeads) {
    TempDir dir;
    fs::create_directories(dir / "open" / "real" / "root");
    fs::create_directories(dir / "safe");
    fs::create_directories(dir / "shared");
    testing::let_everyone_write(dir / "open");
    KBO_LINK_OR_SKIP(dir / "open" / "real", dir / "safe" / "link", testing::LinkTo::Folder);
    auto unsafe = unsafe_folder_above(dir / "safe" / "link" / "root");
    ASSERT_THAT(unsafe, IsOk());
    EXPECT_EQ(*unsafe, std::optional<fs::path>(dir / "open"));

    // The link itself in a folder everyone may change, pointing into a safe one.
    fs::create_directories(dir / "closed" / "real" / "root");
    testing::let_everyone_write(dir / "shared");
    KBO_LINK_OR_SKIP(dir / "closed" / "real", dir / "shared" / "link", testing::LinkTo::Folder);
    unsafe = unsafe_folder_above(dir / "shared" / "link" / "root");
    ASSERT_THAT(unsafe, IsOk());
    EXPECT_EQ(*unsafe, std::optional<fs::path>(dir / "shared"));

    // A folder that cannot be judged is an error.
    EXPECT_FALSE(unsafe_folder_above(dir / "missing" / "root").ok());
}

TEST(Dir, CreatesOpensAndMovesEntriesAsThemselves) {
    TempDir dir;
    write_file(dir / "a" / "file", "content");
    write_file(dir / "b" / "old", "old");
    write_file(dir / "target", "target");
    const auto name = [](const char* text) { return utf8_to_native(text); };
    {
        // Dropped before the folders are looked at by path: Windows holds them fixed.
        auto root = Dir::open(dir.path());
        ASSERT_THAT(root, IsOk());
        auto a = root->open_dir(name("a"));
        auto b = root->open_dir(name("b"));
        ASSERT_THAT(a, IsOk());
        ASSERT_THAT(b, IsOk());

        EXPECT_THAT(root->create_dir(name("new")), IsOk());
        EXPECT_FALSE(root->create_dir(name("new")).ok());  // exists
        EXPECT_FALSE(root->create_dir(name("target")).ok());

        auto file = a->open_file(name("file"));
        ASSERT_THAT(file, IsOk());
        auto size = file->size();
        ASSERT_THAT(size, IsOk());
        EXPECT_EQ(*size, 7u);
        EXPECT_THAT(file->close(), IsOk());
        EXPECT_FALSE(a->open_file(name("missing")).ok());
        EXPECT_FALSE(root->open_file(name("a")).ok());  // a folder
        if (testing::make_fifo(dir / "a" / "fifo")) {
            EXPECT_FALSE(a->open_file(name("fifo")).ok());
        }

        // Between two folders, replacing what is there.
        EXPECT_THAT(a->rename(name("file"), *b, name("old")), IsOk());
        EXPECT_FALSE(a->rename(name("file"), *b, name("again")).ok());  // gone
    }
    EXPECT_EQ(read_file(dir / "b" / "old"), "content");
    EXPECT_FALSE(fs::exists(dir / "a" / "file"));
    EXPECT_TRUE(fs::is_directory(dir / "new"));

    // A link is opened as nothing and moved as itself.
    KBO_LINK_OR_SKIP(dir / "target", dir / "a" / "link", testing::LinkTo::File);
    {
        auto a = Dir::open(dir / "a");
        auto b = Dir::open(dir / "b");
        ASSERT_THAT(a, IsOk());
        ASSERT_THAT(b, IsOk());
        EXPECT_FALSE(a->open_file(name("link")).ok());
        EXPECT_THAT(a->rename(name("link"), *b, name("link")), IsOk());
    }
    EXPECT_TRUE(fs::is_symlink(dir / "b" / "link"));
    EXPECT_EQ(read_file(dir / "target"), "target");
}

// The listing's kinds are the entries' own, as link_kind reads them by path: a link to
// a folder is a link, not a folder.
TEST(ListDirEntries, TellsEachEntrysOwnKind) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    (void)testing::make_link(dir / "folder", dir / "folder-link", testing::LinkTo::Folder);
    (void)testing::make_link(dir / "file", dir / "file-link", testing::LinkTo::File);
    (void)testing::make_fifo(dir / "fifo");
    auto entries = list_dir_entries(dir.path());
    ASSERT_THAT(entries, IsOk());
    std::vector<NativeString> names;
    for (const DirEntry& entry : *entries) {
        SCOPED_TRACE(dir.path() / entry.name);
        names.push_back(entry.name);
        auto by_path = link_kind(dir / entry.name);
        ASSERT_THAT(by_path, IsOk());
        EXPECT_EQ(entry.kind, *by_path);
    }
    auto listed = list_dir(dir.path());
    ASSERT_THAT(listed, IsOk());
    std::sort(names.begin(), names.end());
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(names, *listed);
    EXPECT_GE(names.size(), 2u);
}

}  // namespace
}  // namespace kbo::platform

namespace kbo::platform {
namespace {

TEST(File, ReadsAtAnyOffset) {
    testing::TempDir dir;
    testing::write_file(dir / "f", "0123456789");
    Result<File> file = open_read_nofollow(dir / "f");
    ASSERT_THAT(file, IsOk());
    struct Case {
        uint64_t offset;
        size_t want;
        std::string got;
    };
    // Out of order, as chunks of a file are taken; past the end there is nothing.
    for (const Case& c : std::vector<Case>{{7, 3, "789"}, {0, 4, "0123"}, {8, 5, "89"}, {10, 1, ""}, {1ull << 40, 1, ""}}) {
        std::string buffer(c.want, '\0');
        const Result<size_t> n = file->read_at(c.offset, std::span(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()));
        ASSERT_THAT(n, IsOk());
        EXPECT_EQ(buffer.substr(0, *n), c.got) << "at " << c.offset;
    }
}

}  // namespace
}  // namespace kbo::platform
