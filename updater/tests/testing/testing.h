#pragma once
// Helpers for the project's tests: a temporary folder per test, matchers for
// results, and the locations of the source tree and shared test data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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
    // Links made by make_link so far, when the folder was made (see the destructor).
    size_t m_links_before = 0;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, std::string_view content);
// The whole content of `path`; fails the test when it cannot be read.
std::string read_file(const fs::path& path);

// The project's source folder and the build folder; the variables KBO_SOURCE_DIR and
// KBO_BINARY_DIR override them.
fs::path source_dir();
fs::path binary_dir();
// The public conformance data the tests read (updater/tests/data).
fs::path test_data_dir();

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

// Makes every process that this test program starts, and every process those start,
// end when this program ends, whatever path it ends by. On Windows the program joins a
// job that kills its members once its last handle closes: a console program ended while
// it is still starting up under wine leaves behind the console host it had begun to make,
// and that host holds the test's output open. On POSIX it does nothing (the scenarios
// that start launchers own their process groups).
void end_started_processes_with_this_program();

// How many threads of this process carry the name `name` (see platform/thread.h).
size_t threads_named(std::string_view name);

// Whether only the current user may open the file: mode 0600 on POSIX; on Windows a
// protected access list whose single entry allows the current user. None under wine,
// which keeps no access list of a file (it shows one made from the Unix mode bits).
std::optional<bool> only_owner_can_access(const fs::path& path);
inline constexpr const char* k_no_access_lists =
    "wine keeps no access list of a file: it shows one made from the Unix mode bits";

// Lets everyone add and delete entries in the folder `path`: mode o+w on POSIX; on
// Windows an entry for Everyone added to its access list, inherited below as the entries
// of C:\ are (wine shows it as the mode o+w).
void let_everyone_write(const fs::path& path);
// Lets everyone add entries to the folder `path` but remove or rename none but their
// own: mode o+w with the sticky bit on POSIX (as /tmp); on Windows an entry for Everyone
// that adds files and folders and deletes none, inherited below (as C:\ gives every
// user).
void let_everyone_add(const fs::path& path);
inline constexpr const char* k_no_add_only_folders =
    "wine shows an entry that only adds to a folder as the mode o+w, which lets everyone remove its entries too";

// Sets or removes a variable of the test process's own environment.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// What a link points to.
enum class LinkTo { File, Folder };
// Makes `link` a symbolic link to `target`; false when the system made none: Windows
// refuses without the right to create links, and wine's link creation reports success
// and creates nothing. Under wine a link to a folder is a Unix symbolic link instead,
// which wine shows as a folder with the reparse-point bit; a link to a file it shows as
// the file itself, so none is made. Tests then skip with k_no_links.
bool make_link(const fs::path& target, const fs::path& link, LinkTo kind);
inline constexpr const char* k_no_links =
    "this system makes no such symbolic link (wine shows a link to a file as the file itself and none that "
    "dangles; Windows needs the right to make links)";
// Whether the tests run under wine rather than on Windows itself (false on POSIX).
bool running_under_wine();

// `text` (UTF-8) as a path; a narrow string would be read in another code page on Windows.
fs::path utf8_path(std::string_view text);
// A file name that is not valid Unicode, followed by `suffix`: a byte 0xFF on POSIX,
// a lone UTF-16 surrogate on Windows.
fs::path non_unicode_name(std::string_view suffix);
// Creates the file `path` with `content` under exactly that name; false when the file
// system cannot hold the name beside what is there: a name differing only in case on
// Windows, a reserved device name such as con.txt, a name that is no Unicode under
// wine. Nothing is written then.
bool make_new_file(const fs::path& path, std::string_view content);
// Adds `label` to `list`, the fixtures this system could not make, for the skip that ends
// a table of cases. Every fixture can be made on POSIX: there it fails the test instead.
void note_not_made(std::string& list, const std::string& label);
// Renames `from` to `to`; false when the folder does not then list exactly the name of
// `to` (wine renames nothing when only the case of a name changes).
bool rename_exactly(const fs::path& from, const fs::path& to);
inline constexpr const char* k_names_not_made =
    "Windows folds the case of file names and reserves device names such as con.txt; wine keeps no file "
    "names that are no Unicode and changes no name in case only";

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
