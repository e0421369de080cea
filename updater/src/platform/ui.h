#pragma once
// What the player sees of the OS: the message box, the UI language, the per-user data folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kbo::platform {

// A modal error box with `caption` and `text`; blocks until it is closed. Failures are ignored.
void show_error_box(std::string_view caption, std::string_view text);

// Whether the user's UI language is German.
bool ui_language_is_german();

// The per-user application data folder; none when it is unset or not an absolute path.
std::optional<std::filesystem::path> local_app_data();

}  // namespace kbo::platform
