#pragma once
// What the player is told: the error report that ends a failed run, the language of
// message boxes, and the message box itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "launcher/roles.h"

namespace kbo::launcher {

enum class Language { De, En };
// Who reports: only the installed launcher shows message boxes.
enum class Reporter { InstalledLauncher, VersionLauncher };

inline constexpr uint64_t k_language_file_limit = 4096;
// Set in the environment, it keeps every message box closed (tests, unattended runs).
inline constexpr std::string_view k_env_headless = "KBO_HEADLESS";

// "de" or "en" from LOCALAPPDATA/KeltoBrimleOskavane/language.txt; none on any problem.
std::optional<Language> read_language_file();
// The language file's choice, else the user's UI language (German or English).
Language ui_language();
// Whether message boxes may be shown: not with --smoke, not when KBO_HEADLESS is set.
bool messages_allowed(const Args& args);
// The modal error box with the product's caption.
void show_message(std::string_view text);

// Ends a failed run: "Start fehlgeschlagen. {error}" to `dir`/launcher.log and to standard
// error; the installed launcher also shows a box when messages are allowed. Returns 1.
uint32_t report_error(Reporter reporter, const std::filesystem::path& dir, const Error& error, const Args& args);

}  // namespace kbo::launcher
