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

template <typename T>
std::string describe(const Result<T>& r) {
    return r.ok() ? std::string("success") : "error \"" + r.error().render() + "\"";
}

}  // namespace kbo::testing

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
