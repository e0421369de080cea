#pragma once
// The process environment and the process's own identity.

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::platform {

// The value of an environment variable; none when it is not set (an empty value is set).
std::optional<NativeString> get_env(std::string_view name);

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
