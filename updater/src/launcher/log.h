#pragma once
// launcher.log: plain German lines, one per event, appended by every launcher process.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace kbo::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view k_log_name = "launcher.log";
// launcher.log holds a few lines per run; more than this is no log of ours.
inline constexpr uint64_t k_log_read_limit = 4 * 1024 * 1024;

// Replaces `dir`/launcher.log atomically by its header line.
Status reset_log(const fs::path& dir);

// Appends `text` and a line feed to an existing `dir`/launcher.log; every failure is
// ignored (the line is then lost). The log is never created here.
void log_line(const fs::path& dir, std::string text);

// The last line of `dir`/launcher.log ("\r\n" counts as a line end, a final line feed
// opens no empty line); none when the log cannot be read or is not UTF-8.
std::optional<std::string> last_log_line(const fs::path& dir);

}  // namespace kbo::launcher
