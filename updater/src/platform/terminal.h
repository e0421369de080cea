#pragma once
// Whether the process's standard streams lead to a terminal, and reading secrets from
// the terminal or from an inherited descriptor.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kbo::platform {

// Whether standard error is a terminal (an interactive console), so that a progress
// line may be redrawn in place.
bool stderr_is_terminal();

// Writes `prompt` to the controlling terminal and reads one line from it with echo
// switched off; the line feed is not part of the result. Reading stops after
// `limit` + 1 bytes, so that the caller can tell an overlong line; no terminal is the
// OS error of opening it.
Result<std::string> read_terminal_secret(std::string_view prompt, size_t limit);

// Reads the inherited descriptor `fd` (0 is standard input; on Windows a C runtime
// descriptor) to its end, but never more than `limit` + 1 bytes (the caller refuses
// an overlong input).
Result<std::string> read_descriptor(int fd, size_t limit);

}  // namespace kbo::platform
