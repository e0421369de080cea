#pragma once
// Whether the process's standard streams lead to a terminal, and reading secrets from
// the terminal or from an inherited descriptor. Secrets are read straight into the
// caller's buffer: nothing here keeps a copy of their bytes.

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace kbo::platform {

// Whether standard error is a terminal (an interactive console), so that a progress
// line may be redrawn in place.
bool stderr_is_terminal();

// Writes `prompt` to the controlling terminal and reads one line from it with echo
// switched off into `out`; the line feed is not part of it. Returns the bytes read;
// reading stops once `out` is full, so a caller that must tell an overlong line gives
// one byte more room than it accepts. The terminal gets its echo back on every path,
// also when a signal (Ctrl-C) ends the process while it waits. No terminal is the OS
// error of opening it.
Result<size_t> read_terminal_secret(std::string_view prompt, std::span<char> out);

// Reads the inherited descriptor `fd` (0 is standard input; on Windows a C runtime
// descriptor) into `out` until its end or until `out` is full, and returns the bytes
// read (a caller that must tell an overlong input gives one byte more room than it
// accepts).
Result<size_t> read_descriptor(int fd, std::span<char> out);

}  // namespace kbo::platform
