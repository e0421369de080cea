/*
 * Checks on a real temporary folder that a NewFile changes its target in keep() and otherwise
 * cleans up after itself. Most checks compare the folder's complete list of names, so a stray
 * temporary file shows up as well as wrong content. The table-driven test runs each way of
 * abandoning a writer twice, once by path and once through an open folder handle.
 */
#include "files/new_file.h"

#include <algorithm>
#include <string>
#include <vector>

#include "files/safe_files.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Sorted because directory_iterator gives no fixed order, and the tests compare whole lists or
// pick an entry by index.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(NewFile, ReplacingShowsNothingUntilKept) {
    TempDir t;
    write_file(t / "state.json", "old");
    auto file = NewFile::replacing(t / "state.json");
    ASSERT_THAT(file, IsOk());
    ASSERT_THAT(file->write("new"), IsOk());
    EXPECT_EQ(read_file(t / "state.json"), "old");
    ASSERT_EQ(names_in(t.path()).size(), 2u);
    // The dot sorts before the letter s, so the temporary file is entry 0 and state.json entry 1.
    EXPECT_EQ(names_in(t.path())[0].rfind(".tmp-", 0), 0u);
    ASSERT_THAT(file->keep(), IsOk());
    EXPECT_EQ(read_file(t / "state.json"), "new");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state.json"});
    file->discard();  // kept files are no longer the writer's to remove
    EXPECT_EQ(read_file(t / "state.json"), "new");
}

// Every way out without keep() removes the new file and leaves the target alone.
TEST(NewFile, DiscardedOnEveryPathButKeep) {
    struct Case {
        const char* name;
        // Gives up the writer in one particular way; the lambdas capture nothing, which lets them
        // convert to this plain function pointer.
        void (*leave)(NewFile&, const fs::path& dir);
    };
    const Case cases[] = {
        {"going away", [](NewFile&, const fs::path&) {}},
        {"discard", [](NewFile& f, const fs::path&) { f.discard(); }},
        {"moved into a writer that goes away", [](NewFile& f, const fs::path&) { NewFile other = std::move(f); }},
        {"another writer assigned over it",
         [](NewFile& f, const fs::path& dir) {
             auto other = NewFile::replacing(dir / "other");
             ASSERT_THAT(other, IsOk());
             // The assignment discards the first temporary file; f then owns the one made for
             // "other" and removes it when the caller's scope ends, so neither file remains.
             f = std::move(other).value();
         }},
        {"a failed keep",
         [](NewFile& f, const fs::path& dir) {
             // A non-empty folder in the target's place makes the rename fail.
             fs::remove(dir / "target");
             write_file(dir / "target" / "inner", "old");
             EXPECT_THAT(f.keep(), FailsStartingWith("Datei konnte nicht ersetzt werden: " + (dir / "target").string() + ": "));
             fs::remove_all(dir / "target");
             // Puts the target back as it was, because the checks after the loop body's inner
             // scope are the same for all cases.
             write_file(dir / "target", "old");
         }},
    };
    // By path, and in a folder held open.
    for (const bool in_open_folder : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_open_folder ? ", in an open folder" : ", by path"));
            TempDir t;
            write_file(t / "target", "old");
            {
                // Declared before the writer so that it is destroyed after it: the writer's
                // destructor still removes its file through this folder.
                auto folder = platform::Dir::open(t.path());
                ASSERT_THAT(folder, IsOk());
                auto file = in_open_folder
                                ? NewFile::replacing_in(*folder, platform::utf8_to_native("target"), t / "target")
                                : NewFile::replacing(t / "target");
                ASSERT_THAT(file, IsOk());
                ASSERT_THAT(file->write("partial"), IsOk());
                c.leave(*file, t.path());
            }
            // Checked after the inner scope has closed, when the writer's destructor has run; for
            // "going away" that destructor is the whole test.
            EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"target"});
            EXPECT_EQ(read_file(t / "target"), "old");
        }
    }
}

TEST(NewFile, ReplacingRefusesAPathWithoutName) {
    // The root of the file system (a bare drive root on Windows) has no file name.
    EXPECT_THAT(NewFile::replacing(fs::temp_directory_path().root_path()), FailsWith("Dateipfad fehlt."));
}

TEST(NewFile, PrivateFileIsCreatedInPlaceAndRemovedUnlessKept) {
    TempDir t;
    {
        auto file = NewFile::private_at(t / "dropped.key");
        ASSERT_THAT(file, IsOk());
        ASSERT_THAT(file->write("secret"), IsOk());
        // Unlike replacing(), the file has its final name from the start, before keep().
        EXPECT_TRUE(fs::exists(t / "dropped.key"));
    }
    EXPECT_FALSE(fs::exists(t / "dropped.key"));

    auto file = NewFile::private_at(t / "kept.key");
    ASSERT_THAT(file, IsOk());
    ASSERT_THAT(file->write("secret"), IsOk());
    ASSERT_THAT(file->keep(), IsOk());
    EXPECT_EQ(read_file(t / "kept.key"), "secret");
    // An empty result means the system cannot tell who has access, and the check is left out.
    if (const auto owner_only = testing::only_owner_can_access(t / "kept.key")) {
        EXPECT_TRUE(*owner_only);
    }

    // An existing name is never taken over, and a refused writer removes nothing.
    auto again = NewFile::private_at(t / "kept.key");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(read_file(t / "kept.key"), "secret");
}

TEST(NewFile, ExecutableModeGivesTheRunBit) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no run bit";
#else
    TempDir t;
    auto file = NewFile::replacing(t / "game", platform::FileMode::Executable);
    ASSERT_THAT(file, IsOk());
    // Nothing was written, so this also keeps an empty file; the mode given at creation has to
    // survive the rename.
    ASSERT_THAT(file->keep(), IsOk());
    EXPECT_NE(fs::status(t / "game").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

}  // namespace
}  // namespace kbo
