#include "files/scan.h"

#include <functional>

#include "manifest/package_path.h"
#include "testing/testing.h"

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::LinkTo;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using Paths = std::vector<std::string>;

std::string p(const fs::path& path) { return path.string(); }

TEST(ScanAssets, SortsBytewise) {
#ifdef _WIN32
    GTEST_SKIP() << "the fixture needs B.bin beside b.bin; Windows folds the case of file names";
#endif
    TempDir t;
    const fs::path assets = t / "assets";
    for (const char* name : {"b.bin", "a.bin", "a/z.bin", "B.bin", "a-b/c", "a/y/x.png", "_u"}) write_file(assets / name, "x");
    fs::create_directories(assets / "empty" / "deeper");
    const auto r = scan_assets(assets);
    ASSERT_THAT(r, IsOk());
    // Plain byte order: '-' < '.' < '/' < upper case < '_' < lower case.
    EXPECT_EQ(*r, (Paths{"assets/B.bin", "assets/_u", "assets/a-b/c", "assets/a.bin", "assets/a/y/x.png", "assets/a/z.bin", "assets/b.bin"}));
}

TEST(ScanAssets, RootNameOnDiskDoesNotMatter) {
    TempDir t;
    write_file(t / "game-data" / "x.png", "x");
    fs::create_directory(t / "nothing");
    EXPECT_EQ(scan_assets(t / "game-data").value(), (Paths{"assets/x.png"}));
    EXPECT_EQ(scan_assets(t / "nothing").value(), Paths{});
}

TEST(ScanAssets, RefusesLinksAndOtherKinds) {
    const std::string refused(k_links_in_game_data);
    struct Case {
        std::string name;
        // Makes the entry; false when this system cannot make it.
        std::function<bool(const fs::path& assets)> make;
    };
    const Case cases[] = {
        {"link to a file in the tree", [](const fs::path& a) { return make_link(a / "real.png", a / "link.png", LinkTo::File); }},
        {"link to the tree itself", [](const fs::path& a) { return make_link(a, a / "maps" / "loop", LinkTo::Folder); }},
        {"dangling link", [](const fs::path& a) { return make_link(a / "none", a / "maps" / "dangling", LinkTo::File); }},
        {"FIFO", [](const fs::path& a) { return testing::make_fifo(a / "maps" / "pipe"); }},
    };
    std::string not_made;
    for (const auto& c : cases) {
        TempDir t;
        const fs::path assets = t / "assets";
        write_file(assets / "real.png", "x");
        write_file(assets / "maps" / "m.map", "x");
        if (!c.make(assets)) {
            not_made += " [" + c.name + "]";
            continue;
        }
        EXPECT_THAT(scan_assets(assets), FailsWith(refused)) << c.name;
    }
    if (!not_made.empty())
        GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << "; " << testing::k_no_fifos << ")";
}

TEST(ScanAssets, RefusesBadRoot) {
    TempDir t;
    write_file(t / "real" / "x.png", "x");
    write_file(t / "file", "x");
    EXPECT_THAT(scan_assets(t / "file"), FailsWith("Unsicherer Ordner: " + p(t / "file")));
    EXPECT_THAT(scan_assets(t / "none"), FailsStartingWith("Ordner fehlt: " + p(t / "none") + ": "));
    KBO_LINK_OR_SKIP(t / "real", t / "link", LinkTo::Folder);
    EXPECT_THAT(scan_assets(t / "link"), FailsWith("Unsicherer Ordner: " + p(t / "link")));
}

TEST(ScanAssets, AppliesNameRules) {
#ifdef _WIN32
    GTEST_SKIP() << "the fixture creates names such as con.txt, which Windows itself refuses";
#endif
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string sixteen_pieces = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o";  // with "assets": 16 pieces
    const Case cases[] = {
        {"con.txt", std::string(k_windows_name_reserved)},
        {".hidden", std::string(k_windows_name_not_allowed)},
        {"sub/save.db", std::string(k_database_or_key)},
        {"\xFF.png", std::string(k_file_name_not_unicode)},
        {"\xC3\xBC" "ber.png", std::string(k_windows_name_not_allowed)},
        {sixteen_pieces + "/p", std::string(k_path_not_allowed)},
        {sixteen_pieces, ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_file(t / "assets" / c.name, "x");
        const auto r = scan_assets(t / "assets");
        if (c.expected.empty()) {
            EXPECT_THAT(r, IsOk()) << c.name;
        } else {
            EXPECT_THAT(r, FailsWith(c.expected)) << c.name;
        }
    }
}

// The limit counts files across the whole tree, not per folder.
TEST(ScanAssets, FileCountLimit) {
    TempDir t;
    const fs::path assets = t / "assets";
    for (size_t i = 0; i < k_max_game_data_files; ++i) write_file(assets / ("d" + std::to_string(i % 4)) / std::to_string(i), "");
    const auto full = scan_assets(assets);
    ASSERT_THAT(full, IsOk());
    EXPECT_EQ(full->size(), k_max_game_data_files);
    EXPECT_TRUE(std::is_sorted(full->begin(), full->end()));

    write_file(assets / "one-more", "");
    EXPECT_THAT(scan_assets(assets), FailsWith(std::string(k_too_many_game_files)));
}

}  // namespace
}  // namespace kbo
