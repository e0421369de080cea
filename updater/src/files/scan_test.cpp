#include "files/scan.h"

#include <functional>

#include "manifest/layout.h"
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

// A game-data tree, scanned as a version folder's is.
Result<Paths> scan(const fs::path& dir) { return scan_assets(dir, k_assets_dir, check_package_path); }

TEST(ScanAssets, SortsBytewise) {
    TempDir t;
    const fs::path assets = t / "assets";
    // No two names differ only in case: Windows would fold them into one file.
    for (const char* name : {"c.bin", "a.bin", "a/z.bin", "B.bin", "a-b/c", "a/y/x.png", "_u"}) write_file(assets / name, "x");
    fs::create_directories(assets / "empty" / "deeper");
    const auto r = scan(assets);
    ASSERT_THAT(r, IsOk());
    // Plain byte order: '-' < '.' < '/' < upper case < '_' < lower case; an order that
    // ignores case would put B.bin after a/z.bin.
    EXPECT_EQ(*r, (Paths{"assets/B.bin", "assets/_u", "assets/a-b/c", "assets/a.bin", "assets/a/y/x.png", "assets/a/z.bin", "assets/c.bin"}));
}

TEST(ScanAssets, RootNameOnDiskDoesNotMatter) {
    TempDir t;
    write_file(t / "game-data" / "x.png", "x");
    fs::create_directory(t / "nothing");
    EXPECT_EQ(scan(t / "game-data").value(), (Paths{"assets/x.png"}));
    EXPECT_EQ(scan(t / "nothing").value(), Paths{});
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
        EXPECT_THAT(scan(assets), FailsWith(refused)) << c.name;
    }
    if (!not_made.empty())
        GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << "; " << testing::k_no_fifos << ")";
}

TEST(ScanAssets, RefusesBadRoot) {
    TempDir t;
    write_file(t / "real" / "x.png", "x");
    write_file(t / "file", "x");
    EXPECT_THAT(scan(t / "file"), FailsWith("Unsicherer Ordner: " + p(t / "file")));
    EXPECT_THAT(scan(t / "none"), FailsStartingWith("Ordner fehlt: " + p(t / "none") + ": "));
    KBO_LINK_OR_SKIP(t / "real", t / "link", LinkTo::Folder);
    EXPECT_THAT(scan(t / "link"), FailsWith("Unsicherer Ordner: " + p(t / "link")));
}

TEST(ScanAssets, AppliesNameRules) {
    struct Case {
        std::string label;
        fs::path name;
        std::string expected;
    };
    const std::string sixteen_pieces = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o";  // with "assets": 16 pieces
    const Case cases[] = {
        {"con.txt", "con.txt", std::string(k_windows_name_reserved)},
        {".hidden", ".hidden", std::string(k_windows_name_not_allowed)},
        {"sub/save.db", "sub/save.db", std::string(k_database_or_key)},
        {"a name that is no Unicode", testing::non_unicode_name(".png"), std::string(k_file_name_not_unicode)},
        {"über.png", testing::utf8_path("\xC3\xBC" "ber.png"), std::string(k_windows_name_not_allowed)},
        {"17 pieces", sixteen_pieces + "/p", std::string(k_path_not_allowed)},
        {"16 pieces", sixteen_pieces, ""},
    };
    std::string not_made;
    for (const auto& c : cases) {
        TempDir t;
        const fs::path file = t / "assets" / c.name;
        fs::create_directories(file.parent_path());
        if (!testing::make_new_file(file, "x")) {
            testing::note_not_made(not_made, c.label);
            continue;
        }
        const auto r = scan(t / "assets");
        if (c.expected.empty()) {
            EXPECT_THAT(r, IsOk()) << c.label;
        } else {
            EXPECT_THAT(r, FailsWith(c.expected)) << c.label;
        }
    }
    if (!not_made.empty()) GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_names_not_made << ")";
}

// The limit counts files across the whole tree, not per folder.
TEST(ScanAssets, FileCountLimit) {
    TempDir t;
    const fs::path assets = t / "assets";
    for (size_t i = 0; i < k_max_game_data_files; ++i) write_file(assets / ("d" + std::to_string(i % 4)) / std::to_string(i), "");
    const auto full = scan(assets);
    ASSERT_THAT(full, IsOk());
    EXPECT_EQ(full->size(), k_max_game_data_files);
    EXPECT_TRUE(std::is_sorted(full->begin(), full->end()));

    write_file(assets / "one-more", "");
    EXPECT_THAT(scan(assets), FailsWith(std::string(k_too_many_game_files)));
}

}  // namespace
}  // namespace kbo
