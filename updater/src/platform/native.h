#pragma once
// Native strings: the OS's own form of arguments, environment values and paths
// (bytes on POSIX, UTF-16 on Windows).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kbo::platform {

using NativeString = std::filesystem::path::string_type;

// The UTF-8 form of a native string, or none when it is not valid Unicode.
std::optional<std::string> native_to_utf8(const NativeString& native);
// The native form of UTF-8 text.
NativeString utf8_to_native(std::string_view text);

}  // namespace kbo::platform
