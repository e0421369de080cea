/*
 * Runs the functions of safe_files on real files in temporary folders, and feeds the bounded
 * reader two made-up sources as well. Many failures are compared by their whole message, with path
 * and OS text, so a changed wording or a lost context shows up here. Where the system offers no
 * links, FIFOs or permission bits, a test skips or leaves out that part; in tests that mix both,
 * the checks that need none of these stand first, so a skip does not lose them.
 */
#include "files/safe_files.h"

#ifndef _WIN32
#include <sys/wait.h>  // geteuid, WEXITSTATUS: probes of this test
#include <unistd.h>
#endif

#include <cstdlib>

#include "testing/testing.h"

namespace kbo {
namespace {

using testing::LinkTo;
using testing::OsFailure;
using testing::os_text;
using testing::TempDir;
using testing::write_file;

// The path as the expected messages spell it; the comparisons hold as long as display_path gives
// the same text for these paths.
std::string p(const fs::path& path) { return path.string(); }

size_t count_temp_files(const fs::path& dir) {
    size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test that adds 0 or
    // 1. If NewFile named its temporary files differently, the zero counts below would pass
    // without proving anything.
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(".tmp-", 0) == 0;
    return n;
}

TEST(CheckDir, RealFolderOnly) {
    TempDir t;
    fs::create_directory(t / "dir");
    write_file(t / "file", "x");
    EXPECT_THAT(check_dir(t / "dir"), IsOk());
    EXPECT_THAT(check_dir(t / "file"), FailsWith("Unsicherer Ordner: " + p(t / "file")));
    EXPECT_THAT(check_dir(t / "none"), FailsWith("Ordner fehlt: " + p(t / "none") + ": " + os_text(OsFailure::NotFound)));
    KBO_LINK_OR_SKIP(t / "dir", t / "link", LinkTo::Folder);
    // The link leads to a real folder, so a check that followed it would pass; check_dir judges
    // the entry itself.
    EXPECT_THAT(check_dir(t / "link"), FailsWith("Unsicherer Ordner: " + p(t / "link")));
}

TEST(EnsureDir, CreatesOrAcceptsOnlyARealFolder) {
    TempDir t;
    EXPECT_THAT(ensure_dir(t / "new"), IsOk());
    EXPECT_TRUE(fs::is_directory(t / "new"));
    // The second call finds the folder there: create_dir fails with "already exists", and
    // check_dir then decides.
    EXPECT_THAT(ensure_dir(t / "new"), IsOk());
    write_file(t / "file", "x");
    EXPECT_THAT(ensure_dir(t / "file"), FailsWith("Unsicherer Ordner: " + p(t / "file")));
    // A missing parent is not "already exists", so the creation error comes back as it is, without
    // a path in front.
    EXPECT_THAT(ensure_dir(t / "a" / "b"), FailsWith(os_text(OsFailure::ParentNotFound)));
    KBO_LINK_OR_SKIP(t / "new", t / "link", LinkTo::Folder);
    EXPECT_THAT(ensure_dir(t / "link"), FailsWith("Unsicherer Ordner: " + p(t / "link")));
}

TEST(OpenChecked, RefusesEverythingButARegularFile) {
    TempDir t;
    write_file(t / "file", "data");
    fs::create_directory(t / "dir");
    EXPECT_THAT(open_checked(t / "file"), IsOk());
    EXPECT_THAT(open_checked(t / "dir"), FailsWith("Unsichere Datei: " + p(t / "dir")));
    EXPECT_THAT(open_checked(t / "none"), FailsWith("Datei fehlt: " + p(t / "none") + ": " + os_text(OsFailure::NotFound)));
}

TEST(OpenChecked, RefusesALinkToAFile) {
    TempDir t;
    write_file(t / "file", "data");
    KBO_LINK_OR_SKIP(t / "file", t / "link", LinkTo::File);
    EXPECT_THAT(open_checked(t / "link"), FailsWith("Unsichere Datei: " + p(t / "link")));
}

TEST(OpenChecked, RefusesAFifoWithoutBlocking) {
    TempDir t;
    if (!testing::make_fifo(t / "fifo")) GTEST_SKIP() << testing::k_no_fifos;
    // Opening a FIFO for reading normally waits for a writer. open_checked looks at the entry's
    // kind first and returns before any open.
    EXPECT_THAT(open_checked(t / "fifo"), FailsWith("Unsichere Datei: " + p(t / "fifo")));
}

TEST(OpenChecked, UnreadableFile) {
#ifdef _WIN32
    GTEST_SKIP() << "read permission is a POSIX mode bit here; Windows has access control lists";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
    TempDir t;
    write_file(t / "secret", "x");
    // Looking up the entry's kind needs no right to read the file itself, so open_checked gets
    // past its first look and fails at the open, which has a message of its own.
    fs::permissions(t / "secret", fs::perms::none);
    EXPECT_THAT(open_checked(t / "secret"), FailsWith("Datei nicht lesbar: " + p(t / "secret") + ": Permission denied (os error 13)"));
}

// The open relative to a folder tells every kind apart as open_checked does, with the
// same messages, and hands back the opened file's own metadata.
TEST(OpenCheckedIn, GivesOpenCheckedsMessages) {
    TempDir t;
    write_file(t / "file", "data");
    fs::create_directory(t / "dir");
    std::vector<std::string> names = {"file", "dir", "none"};
    // Added only where the system can make them; the other names are compared in any case.
    if (testing::make_link(t / "file", t / "link", LinkTo::File)) names.push_back("link");
    if (testing::make_fifo(t / "fifo")) names.push_back("fifo");
    auto folder = platform::Dir::open(t.path());
    ASSERT_THAT(folder, IsOk());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto by_path = open_checked(t / name);
        const auto in_folder = open_checked_in(*folder, platform::utf8_to_native(name), t / name);
        ASSERT_EQ(by_path.ok(), in_folder.ok());
        if (!in_folder.ok()) {
            // One reaches its message by looking before the open, the other by looking after a
            // failed open or at the opened file. Comparing the rendered texts keeps the two orders
            // in step.
            EXPECT_EQ(in_folder.error().render(), by_path.error().render());
            continue;
        }
        EXPECT_EQ(in_folder->info.kind, platform::EntryKind::RegularFile);
        // The four bytes of "data", read from the open file's metadata.
        EXPECT_EQ(in_folder->info.identity.size, 4u);
    }
}

TEST(ReadLimited, AcceptsTheLimitAndRefusesOneByteMore) {
    TempDir t;
    struct Case { std::string content; uint64_t limit; bool ok; };
    // Each limit is met exactly and passed by one byte, also for 0. The long contents need several
    // reads: with full chunks of 65536 bytes, three give 196608 and a fourth the remaining 3392.
    // At 200000 bytes one more read of a single byte finds the end; at 200001 the cap is reached
    // and the content refused.
    const Case cases[] = {{"", 5, true}, {"ready", 5, true}, {"ready!", 5, false}, {"", 0, true}, {"x", 0, false},
                          {std::string(200000, 'a'), 200000, true}, {std::string(200001, 'a'), 200000, false}};
    for (const auto& c : cases) {
        write_file(t / "f", c.content);
        auto file = open_checked(t / "f");
        ASSERT_THAT(file, IsOk());
        auto read = read_limited(std::move(file).value(), c.limit);
        if (c.ok) {
            ASSERT_THAT(read, IsOk()) << c.content.size();
            EXPECT_EQ(*read, c.content);
        } else {
            EXPECT_THAT(read, FailsWith("Datenmenge überschreitet das Limit.")) << c.content.size();
        }
    }
}

// A source that never ends: the reader must stop after limit + 1 bytes.
class Endless final : public ByteSource {
public:
    Result<size_t> read(std::span<unsigned char> buffer) override {
        // Adds up what the reader asked for, since every request is reported as filled.
        total += buffer.size();
        return buffer.size();
    }
    uint64_t total = 0;
};

// A source that gives `content` and claims `hint` bytes.
class Hinted final : public ByteSource {
public:
    Hinted(std::string content, uint64_t hint) : m_content(std::move(content)), m_hint(hint) {}
    Result<size_t> read(std::span<unsigned char> buffer) override {
        // Becomes 0 once the content is used up, which read_limited takes as the end.
        const size_t n = std::min(buffer.size(), m_content.size() - m_at);
        std::copy_n(m_content.data() + m_at, n, buffer.data());
        m_at += n;
        return n;
    }
    uint64_t size_hint() const override { return m_hint; }

private:
    std::string m_content;
    size_t m_at = 0;
    uint64_t m_hint;
};

// The hint only sizes the first allocation: a source that claims too little, too much
// or more than any limit still gives exactly its bytes, and the limit holds.
TEST(ReadLimited, SizeHintNeverChangesTheResult) {
    const std::string content(150000, 'h');
    struct Case { uint64_t hint; uint64_t limit; bool ok; };
    // The reader reserves the smaller of hint and limit + 1, so UINT64_MAX with limit 200000
    // reserves 200001 bytes instead of failing on an impossible size. With hint 0 or 10 the string
    // has to grow while it is read. At limit 149999 the cap is 150000, so all the content is read
    // and is one byte too long.
    const Case cases[] = {{0, 200000, true}, {150000, 200000, true}, {10, 200000, true}, {199999, 200000, true},
                          {UINT64_MAX, 200000, true}, {UINT64_MAX, 149999, false}, {150000, 149999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hint) + " / " + std::to_string(c.limit));
        Hinted source(content, c.hint);
        auto read = read_limited(source, c.limit);
        if (c.ok) {
            ASSERT_THAT(read, IsOk());
            EXPECT_EQ(*read, content);
        } else {
            EXPECT_THAT(read, FailsWith("Datenmenge überschreitet das Limit."));
        }
    }
}

TEST(ReadLimited, TakesAtMostOneByteBeyondTheLimitFromAStream) {
    Endless source;
    EXPECT_THAT(read_limited(source, 1000), FailsWith("Datenmenge überschreitet das Limit."));
    // The cap of 1001 is smaller than a chunk, so the first request already asks for just 1001
    // bytes and the loop ends after it.
    EXPECT_EQ(source.total, 1001u);
}

TEST(WriteAtomic, CreatesAndReplacesWithoutLeftovers) {
    TempDir t;
    EXPECT_THAT(write_atomic(t / "state.json", "one"), IsOk());
    EXPECT_EQ(testing::read_file(t / "state.json"), "one");
    // The target exists this time, so the rename has to replace it.
    EXPECT_THAT(write_atomic(t / "state.json", "two"), IsOk());
    EXPECT_EQ(testing::read_file(t / "state.json"), "two");
    EXPECT_EQ(count_temp_files(t.path()), 0u);
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir t;
    // A non-empty folder in the target's place makes the rename fail.
    write_file(t / "target" / "inner", "keep");
    // Only the start is compared, because the OS text that follows may differ between systems.
    EXPECT_THAT(write_atomic(t / "target", "new"), FailsStartingWith("Datei konnte nicht ersetzt werden: " + p(t / "target") + ": "));
    EXPECT_EQ(testing::read_file(t / "target" / "inner"), "keep");
    EXPECT_EQ(count_temp_files(t.path()), 0u);
}

TEST(WriteAtomic, TargetWithoutParent) {
    // The root of the file system (a bare drive root on Windows) has no parent.
    const fs::path root = fs::temp_directory_path().root_path();
    EXPECT_THAT(write_atomic(root, "x"), FailsWith("Dateipfad fehlt."));
}

TEST(WriteAtomicIn, WritesIntoTheOpenFolderWhereverItsNameNowLeads) {
    TempDir t;
    const auto native = [](const char* name) { return platform::utf8_to_native(name); };
    write_file(t / "outside" / "manifest.json", "outside");
    write_file(t / "staging" / "blocked" / "inner", "keep");
    {
        auto folder = platform::Dir::open(t / "staging");
        ASSERT_THAT(folder, IsOk());
        // A non-empty folder in the target's place makes the rename fail.
        EXPECT_THAT(write_atomic_in(*folder, native("blocked"), t / "staging" / "blocked", "x"),
                    FailsStartingWith("Datei konnte nicht ersetzt werden: " + p(t / "staging" / "blocked") + ": "));
        EXPECT_EQ(count_temp_files(t / "staging"), 0u);
    }
#ifdef _WIN32
    GTEST_SKIP() << "Windows renames no folder that is held open, so no link can take its name";
#endif
    auto folder = platform::Dir::open(t / "staging");
    ASSERT_THAT(folder, IsOk());
    // After the folder was opened, its name is taken by a link to a folder outside.
    fs::rename(t / "staging", t / "moved");
    fs::create_directory_symlink(t / "outside", t / "staging");
    // The path given for the messages now leads outside, while the open handle still means the
    // renamed folder. Had the write gone by path, the file outside would have been replaced.
    EXPECT_THAT(write_atomic_in(*folder, native("manifest.json"), t / "staging" / "manifest.json", "new"), IsOk());
    EXPECT_EQ(testing::read_file(t / "moved" / "manifest.json"), "new");
    EXPECT_EQ(testing::read_file(t / "outside" / "manifest.json"), "outside");
    EXPECT_EQ(count_temp_files(t / "moved"), 0u);
    EXPECT_EQ(count_temp_files(t / "outside"), 0u);
}

TEST(RandomHex, ThirtyTwoLowerCaseDigits) {
    auto a = random_hex();
    auto b = random_hex();
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of 128 random bits agree by chance once in 2^128, so equal values mean a broken
    // source.
    EXPECT_NE(*a, *b);
}

TEST(InstanceLock, SecondHolderRefusedUntilFirstReleases) {
    TempDir t;
    const fs::path lock = t / "launch.lock";
    auto first = acquire_instance_lock(lock);
    ASSERT_THAT(first, IsOk());
    // The same process asks again through a newly opened file. The lock must therefore belong to
    // the open file: one counted per process, like a POSIX fcntl record lock, would be granted
    // here.
    EXPECT_THAT(acquire_instance_lock(lock),
                FailsWith("Eine andere Instanz ist bereits aktiv.: " + os_text(OsFailure::LockHeld)));
#ifndef _WIN32
    // Another process is refused as well (flock(1) exits 1 when it cannot lock at once).
    // On Windows the end-to-end scenario of a second launcher covers this.
    const std::string probe = "flock -n -E 1 '" + lock.string() + "' true";
    EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 1);
#endif
    first->release();
    // The returned lock is a temporary that ends with this statement, so the file is free again
    // for the probe below.
    EXPECT_THAT(acquire_instance_lock(lock), IsOk());
#ifndef _WIN32
    // With the lock free, flock runs `true` and passes on its exit code 0.
    EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 0);
#endif
}

TEST(InstanceLock, NewLockFileIsTheOwnersOnly) {
    TempDir t;
    auto lock = acquire_instance_lock(t / "launch.lock");
    ASSERT_THAT(lock, IsOk());
    // Empty when the system cannot tell who has access, which is different from false.
    const auto private_file = testing::only_owner_can_access(t / "launch.lock");
    if (!private_file) GTEST_SKIP() << "this system keeps no access list of a file (wine)";
    // Anyone else who could open it could take the lock and keep the launcher out.
    EXPECT_TRUE(*private_file);
}

TEST(InstanceLock, FolderLinkOrFifoInPlaceOfTheLockFile) {
    TempDir t;
    fs::create_directory(t / "launch.lock");
    EXPECT_THAT(acquire_instance_lock(t / "launch.lock"), FailsWith("Unsichere Datei: " + p(t / "launch.lock")));
    // A plain condition rather than a skip, so the link below is still tested on systems without
    // FIFOs.
    if (testing::make_fifo(t / "fifo.lock")) {
        EXPECT_THAT(acquire_instance_lock(t / "fifo.lock"), FailsWith("Unsichere Datei: " + p(t / "fifo.lock")));
    }
    // The link's target exists and is a regular file, so following the link would succeed and lock
    // that other file.
    write_file(t / "elsewhere", "");
    KBO_LINK_OR_SKIP(t / "elsewhere", t / "link.lock", LinkTo::File);
    EXPECT_THAT(acquire_instance_lock(t / "link.lock"), FailsWith("Unsichere Datei: " + p(t / "link.lock")));
}

}  // namespace
}  // namespace kbo
