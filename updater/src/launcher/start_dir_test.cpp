#include "launcher/start_dir.h"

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

}  // namespace
}  // namespace kbo::launcher
