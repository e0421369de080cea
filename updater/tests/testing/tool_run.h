#pragma once
// Runs the built kbo-release as a studio would, from a shell (cmd on Windows), for the
// publisher tool's process tests.

#ifndef _WIN32
#include <sys/wait.h>  // WEXITSTATUS of std::system
#endif

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool::test {

#ifdef _WIN32
// The C runtime of Windows writes text streams with CR LF line ends.
inline std::string lines_of(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
}
// A path as one word for cmd (a Windows file name holds no quote).
inline std::string q(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
inline std::filesystem::path tool_program() { return testing::binary_dir() / "kbo-release.exe"; }
inline constexpr const char* k_no_input = "NUL";
inline int exit_code(int status) { return status; }
// cmd /c drops the first and the last quote of a line that begins with one.
inline std::string shell_line(const std::string& command) { return "\"" + command + "\""; }
#else
inline std::string lines_of(std::string text) { return text; }
inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
inline std::filesystem::path tool_program() { return testing::binary_dir() / "kbo-release"; }
inline constexpr const char* k_no_input = "/dev/null";
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
inline std::string shell_line(const std::string& command) { return command; }
#endif

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `args` (already quoted as needed), capturing both streams in `t`;
// standard input is `input`, or nothing.
inline ToolRun tool(const testing::TempDir& t, const std::string& args,
                    const std::optional<std::filesystem::path>& input = std::nullopt) {
    const std::string command = q(tool_program()) + " " + args + " >" + q(t / "out.txt") + " 2>" + q(t / "err.txt") +
                                " <" + (input ? q(*input) : std::string(k_no_input));
    const int status = std::system(shell_line(command).c_str());
    ToolRun r;
    r.code = exit_code(status);
    r.out = lines_of(testing::read_file(t / "out.txt"));
    r.err = lines_of(testing::read_file(t / "err.txt"));
    return r;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A studio's first steps in `t`: the key dev.key, `files` written to release/, and release 1
// of channel "stable" published from it to feed/.
struct FirstRelease {
    std::string key;  // the public key, as keygen printed it
    ToolRun published;
};
inline FirstRelease publish_first_release(const testing::TempDir& t, const std::map<std::string, std::string>& files) {
    FirstRelease r;
    r.key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    write_release(t / "release", files);
    r.published = tool(t, "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                              " --channel stable --version 1 --secret " + q(t / "dev.key"));
    return r;
}

}  // namespace kbo::release_tool::test
