#pragma once
// The process environment and the process's own identity.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::platform {

// The value of an environment variable; none when it is not set (an empty value is set).
std::optional<NativeString> get_env(std::string_view name);

// Moves the value of the environment variable `name` (a secret) into `out` and removes
// the variable from the process's environment, so that no child inherits it; the
// process's own copy of the value is wiped where the system keeps one in reach (on
// POSIX the environment strings themselves). Returns the value's length in bytes (UTF-8
// on Windows), none when it is not set; a value longer than `out` is not copied (the
// variable is removed all the same). On Windows a value that is not valid UTF-16
// fails with the OS error.
Result<std::optional<size_t>> take_env(std::string_view name, std::span<char> out);

// The full path of the running executable.
Result<std::filesystem::path> executable_path();

// The full path of the program `name` (without ".exe"; it is added on Windows) as
// the system would find it through PATH; fails with the OS's "not found" error.
Result<std::filesystem::path> find_program(std::string_view name);

// The current working folder.
Result<std::filesystem::path> current_dir();

// Writes `line` and a line feed to the standard error stream; failures are ignored.
void write_stderr_line(std::string_view line);

}  // namespace kbo::platform
