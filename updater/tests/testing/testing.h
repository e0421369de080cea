#pragma once
// Helpers for the project's tests: a temporary folder per test, matchers for
// results, and the locations of the source tree and shared test data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.h"

namespace kbo::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, std::string_view content);
// The whole content of `path`; fails the test when it cannot be read.
std::string read_file(const fs::path& path);

// The project's source folder, the build folder and ../shared beside the project; the
// variables KBO_SOURCE_DIR, KBO_BINARY_DIR and KBO_SHARED_DIR override them.
fs::path source_dir();
fs::path binary_dir();
fs::path shared_dir();

// OS failures whose rendered text tests expect, in the running system's own words.
enum class OsFailure {
    NotFound,        // the named entry does not exist
    ParentNotFound,  // a folder on the way to it does not exist
    LockHeld,        // another handle holds the whole-file lock
};
// "{system text} (os error {code})" as platform::os_error renders it.
std::string os_text(OsFailure failure);
// The OS's code for the failure.
int os_code(OsFailure failure);

// Sets or removes a variable of the test process's own environment.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// What a link points to.
enum class LinkTo { File, Folder };
// Makes `link` a symbolic link to `target`; false when the system made none (wine's
// link creation reports success and creates nothing; Windows refuses without the right
// to create links). Tests then skip with k_no_links.
bool make_link(const fs::path& target, const fs::path& link, LinkTo kind);
inline constexpr const char* k_no_links =
    "this system makes no symbolic links (wine reports success and creates none; Windows needs the right to)";
// Makes a FIFO at `path`; false on a system without FIFOs in its file system (Windows).
bool make_fifo(const fs::path& path);
inline constexpr const char* k_no_fifos = "this system has no FIFOs in its file system";

template <typename T>
std::string describe(const Result<T>& r) {
    return r.ok() ? std::string("success") : "error \"" + r.error().render() + "\"";
}

}  // namespace kbo::testing

// Makes a link or skips the test with the reason (see make_link).
#define KBO_LINK_OR_SKIP(target, link, kind) \
    if (!::kbo::testing::make_link((target), (link), (kind))) GTEST_SKIP() << ::kbo::testing::k_no_links

// EXPECT_THAT(result, IsOk());
MATCHER(IsOk, "succeeds") {
    if (!arg.ok()) *result_listener << kbo::testing::describe(arg);
    return arg.ok();
}

// EXPECT_THAT(result, FailsWith("Datei fehlt: /x: No such file or directory (os error 2)"));
MATCHER_P(FailsWith, rendered, std::string("fails with \"") + std::string(rendered) + "\"") {
    *result_listener << kbo::testing::describe(arg);
    return !arg.ok() && arg.error().render() == std::string(rendered);
}

// EXPECT_THAT(result, FailsStartingWith("Datei fehlt: /x")): the rendered chain begins so
// (used where the OS's own text ends the chain).
MATCHER_P(FailsStartingWith, prefix, std::string("fails with a message starting \"") + std::string(prefix) + "\"") {
    *result_listener << kbo::testing::describe(arg);
    return !arg.ok() && arg.error().render().rfind(std::string(prefix), 0) == 0;
}
