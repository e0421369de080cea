// The fault file system itself: faults at the chosen call, the space limit, and what a
// power cut leaves. Driven through plain system calls on the mount.
#include "testing/fault_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "testing/testing.h"

namespace kbo::testing {
namespace {

// A descriptor closed at the end of the scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// 0, or the errno of the failed call.
int result(int rc) { return rc < 0 ? errno : 0; }

int write_text(int fd, std::string_view text) {
    return result(static_cast<int>(write(fd, text.data(), text.size())));
}

FileTree small_tree() {
    FileTree tree;
    tree.entries["dir"] = {true, 0755, ""};
    tree.entries["dir/old.txt"] = {false, 0644, "old"};
    for (const char* name : {"dir/unread-1", "dir/unread-2", "dir/unread-3"}) tree.entries[name] = {false, 0644, "data"};
    tree.entries["run.sh"] = {false, 0755, "#!/bin/sh\n"};
    return tree;
}

class FaultFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_mount);
        m_fs = FaultFs::mount(m_mount, small_tree());
        ASSERT_NE(m_fs, nullptr);
    }
    void TearDown() override {
        if (m_fs) m_fs->unmount();
    }
    std::string at(const std::string& relative) const { return (m_mount / relative).string(); }

    TempDir m_dir;
    fs::path m_mount = m_dir / "mnt";
    std::unique_ptr<FaultFs> m_fs;
};

TEST_F(FaultFsTest, ServesTheTreeItWasGivenWithItsModes) {
    EXPECT_EQ(read_file(m_mount / "dir" / "old.txt"), "old");
    EXPECT_EQ(m_fs->live_tree(), small_tree());
    struct stat st {};
    ASSERT_EQ(stat(at("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Everything it was given counts as synced.
    EXPECT_EQ(m_fs->surviving_tree(), small_tree());
}

// Each kind of call fails exactly at its chosen number, with the chosen error, and the
// same call succeeds before and after.
TEST_F(FaultFsTest, FailsTheChosenCallOfEachKind) {
    struct Case {
        FaultKind kind;
        int error;
        std::function<int(int attempt)> call;  // makes one call of the kind; 0 or errno
    };
    const std::string base = at("dir");
    const Case cases[] = {
        {FaultKind::Create, EIO,
         [&](int i) {
             Fd f{open((base + "/c" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)};
             return f.fd < 0 ? errno : 0;
         }},
        {FaultKind::Open, EROFS,
         [&](int) {
             Fd f{open((base + "/old.txt").c_str(), O_RDONLY)};
             return f.fd < 0 ? errno : 0;
         }},
        {FaultKind::Write, ENOSPC,
         [&](int) {
             Fd f{open((base + "/old.txt").c_str(), O_WRONLY | O_APPEND)};
             return write_text(f.fd, "x");
         }},
        {FaultKind::Read, EIO,
         [&](int i) {
             // A file not read before: the kernel's cache would answer another read.
             Fd f{open((base + "/unread-" + std::to_string(i)).c_str(), O_RDONLY)};
             char c;
             return result(static_cast<int>(read(f.fd, &c, 1)));
         }},
        {FaultKind::Fsync, EIO,
         [&](int) {
             Fd f{open((base + "/old.txt").c_str(), O_RDONLY)};
             return result(fsync(f.fd));
         }},
        {FaultKind::FsyncDir, EIO,
         [&](int) {
             Fd f{open(base.c_str(), O_RDONLY | O_DIRECTORY)};
             return result(fsync(f.fd));
         }},
        {FaultKind::Mkdir, ENOSPC, [&](int i) { return result(mkdir((base + "/m" + std::to_string(i)).c_str(), 0755)); }},
        {FaultKind::Rename, EROFS,
         [&](int i) {
             const std::string from = base + "/r" + std::to_string(i);
             Fd f{open(from.c_str(), O_CREAT | O_WRONLY, 0644)};
             return result(rename(from.c_str(), (base + "/renamed").c_str()));
         }},
        {FaultKind::Unlink, EIO,
         [&](int i) {
             const std::string path = base + "/u" + std::to_string(i);
             Fd f{open(path.c_str(), O_CREAT | O_WRONLY, 0644)};
             return result(unlink(path.c_str()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fault_kind_name(c.kind));
        const uint64_t before = m_fs->calls(c.kind);
        m_fs->fail({c.kind, before + 2, c.error});
        EXPECT_EQ(c.call(1), 0);
        EXPECT_FALSE(m_fs->fault_hit().has_value());
        EXPECT_EQ(c.call(2), c.error);
        EXPECT_EQ(c.call(3), 0);
        const auto hit = m_fs->fault_hit();
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->kind, c.kind);
        EXPECT_EQ(hit->call, before + 2);
        EXPECT_EQ(hit->path.rfind("/dir", 0), 0u) << hit->path;
        if (c.kind == FaultKind::Read) {
            // A file whose read failed goes on failing, like a bad block.
            Fd f{open((base + "/unread-2").c_str(), O_RDONLY)};
            char byte;
            EXPECT_EQ(result(static_cast<int>(read(f.fd, &byte, 1))), EIO);
        }
    }
}

TEST_F(FaultFsTest, WritesWhatFitsThenRunsOutOfSpace) {
    m_fs->set_capacity(m_fs->used_bytes() + 10);
    Fd f{open(at("fill").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)};
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(write(f.fd, "0123456", 7), 7);
    EXPECT_EQ(write(f.fd, "789abc", 6), 3);  // a short write: what still fits
    EXPECT_EQ(write_text(f.fd, "d"), ENOSPC);
    EXPECT_EQ(read_file(m_mount / "fill"), "0123456789");
    ASSERT_TRUE(m_fs->fault_hit().has_value());
    EXPECT_EQ(m_fs->fault_hit()->path, "/fill");
    // Space comes back when a file goes.
    ASSERT_EQ(unlink(at("dir/old.txt").c_str()), 0);
    EXPECT_EQ(write_text(f.fd, "def"), 0);
}

TEST_F(FaultFsTest, ReadOnlyRefusesEveryChangeAndStillReads) {
    Fd open_for_writing{open(at("dir/old.txt").c_str(), O_WRONLY | O_APPEND)};
    ASSERT_GE(open_for_writing.fd, 0);
    m_fs->set_read_only(true);
    EXPECT_EQ(write_text(open_for_writing.fd, "x"), EROFS);
    Fd writer{open(at("dir/old.txt").c_str(), O_RDWR)};
    EXPECT_EQ(writer.fd < 0 ? errno : 0, EROFS);
    EXPECT_EQ(result(mkdir(at("new").c_str(), 0755)), EROFS);
    EXPECT_EQ(result(rename(at("run.sh").c_str(), at("moved.sh").c_str())), EROFS);
    EXPECT_EQ(result(unlink(at("run.sh").c_str())), EROFS);
    EXPECT_EQ(read_file(m_mount / "dir" / "old.txt"), "old");
    m_fs->set_read_only(false);
    EXPECT_EQ(write_text(open_for_writing.fd, "x"), 0);
    EXPECT_EQ(read_file(m_mount / "dir" / "old.txt"), "oldx");
}

// The power cut keeps a file's content as of its last fsync and a folder's names as of
// its last folder fsync, and nothing newer.
TEST_F(FaultFsTest, PowerCutKeepsOnlyWhatWasSynced) {
    auto sync_path = [&](const std::string& path, int flags) {
        Fd f{open(path.c_str(), flags)};
        ASSERT_GE(f.fd, 0) << path;
        ASSERT_EQ(fsync(f.fd), 0) << path;
    };
    {
        // Synced content, then more that is not.
        Fd f{open(at("dir/old.txt").c_str(), O_WRONLY | O_TRUNC)};
        ASSERT_EQ(write_text(f.fd, "synced"), 0);
        ASSERT_EQ(fsync(f.fd), 0);
        ASSERT_EQ(write_text(f.fd, " and lost"), 0);
    }
    {
        // A new file whose name is synced but not its content, one whose content is
        // synced but not its name, and a rename the folder never synced.
        Fd named{open(at("dir/named-only").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)};
        ASSERT_EQ(write_text(named.fd, "content lost"), 0);
        sync_path(at("dir"), O_RDONLY | O_DIRECTORY);
        Fd unnamed{open(at("dir/content-only").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)};
        ASSERT_EQ(write_text(unnamed.fd, "name lost"), 0);
        ASSERT_EQ(fsync(unnamed.fd), 0);
        ASSERT_EQ(rename(at("run.sh").c_str(), at("moved.sh").c_str()), 0);
        ASSERT_EQ(mkdir(at("newdir").c_str(), 0755), 0);
    }
    const std::vector<uint64_t> syncs = m_fs->sync_points();
    ASSERT_EQ(syncs.size(), 3u);

    bool cut_seen = false;
    m_fs->cut_power_after(m_fs->changes() + 1, [&] { cut_seen = true; });
    ASSERT_EQ(unlink(at("dir/named-only").c_str()), 0);  // the call that is cut after
    EXPECT_TRUE(cut_seen);
    EXPECT_TRUE(m_fs->power_was_cut());
    struct stat st {};
    EXPECT_EQ(result(stat(at("moved.sh").c_str(), &st)), EIO);

    FileTree expected = small_tree();
    expected.entries["dir/old.txt"] = {false, 0644, "synced"};
    expected.entries["dir/named-only"] = {false, 0644, ""};
    expected.entries["run.sh"] = {false, 0755, "#!/bin/sh\n"};
    EXPECT_EQ(m_fs->surviving_tree(), expected);

    // The tree goes to a plain folder for the next run.
    m_fs->unmount();
    m_fs.reset();
    TempDir out;
    write_tree(expected, out.path());
    EXPECT_EQ(read_tree(out.path()), expected);
}

}  // namespace
}  // namespace kbo::testing
