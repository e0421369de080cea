#include "platform/ui.h"

#include <windows.h>

#include "platform/env.h"

namespace kbo::platform {

void show_error_box(std::string_view caption, std::string_view text) {
    const NativeString wide_caption = utf8_to_native(caption);
    const NativeString wide_text = utf8_to_native(text);
    (void)::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);
}

bool ui_language_is_german() { return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_GERMAN; }

std::optional<std::filesystem::path> local_app_data() {
    const auto value = get_env("LOCALAPPDATA");
    if (!value) return std::nullopt;
    std::filesystem::path folder(*value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

}  // namespace kbo::platform
