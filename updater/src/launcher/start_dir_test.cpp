#include "launcher/start_dir.h"

#include <set>

#include "testing/testing.h"

namespace kbo::launcher {
namespace {

TEST(StartDir, CreatedFreshAndReleasedWithItsReadyFile) {
    testing::TempDir t;
    fs::path path;
    {
        auto dir = create_start_dir(t.path());
        ASSERT_THAT(dir, IsOk());
        path = dir->path();
        EXPECT_EQ(path, t / (".start-" + dir->token()));
        EXPECT_EQ(dir->token().find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(fs::is_directory(path));
        testing::write_file(dir->ready_path(), "ready");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(StartDir, OtherFilesKeepTheFolderAndAreNotAnError) {
    testing::TempDir t;
    auto dir = create_start_dir(t.path());
    ASSERT_THAT(dir, IsOk());
    const fs::path path = dir->path();
    testing::write_file(path / "ready", "ready");
    testing::write_file(path / "left-behind", "x");
    dir->release();
    EXPECT_TRUE(fs::exists(path / "left-behind"));
    EXPECT_FALSE(fs::exists(path / "ready"));
}

TEST(StartDir, MissingRootFails) {
    testing::TempDir t;
    EXPECT_THAT(create_start_dir(t / "none"), FailsWith(testing::os_text(testing::OsFailure::ParentNotFound)));
}

TEST(RemoveLeftovers, TakesStartFoldersAndTemporaryFilesOfKilledRuns) {
    testing::TempDir t;
    testing::write_file(t / ".start-0123/ready", "ready");
    testing::write_file(t / ".start-0123/left-behind", "x");
    fs::create_directories(t / ".start-4567");
    testing::write_file(t / ".tmp-89ab", "half a state");
    // Everything else stays, whatever its name; so do entries of the wrong kind.
    testing::write_file(t / "state.json", "{}");
    testing::write_file(t / ".start-file", "not a folder");
    fs::create_directories(t / ".tmp-folder");
    fs::create_directories(t / "versions/.stage-1");
    remove_leftovers(t.path());
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(t.path()))
        left.insert(fs::relative(entry.path(), t.path()).generic_string());
    EXPECT_EQ(left, (std::set<std::string>{"state.json", ".start-file", ".tmp-folder", "versions", "versions/.stage-1"}));
}

}  // namespace
}  // namespace kbo::launcher
