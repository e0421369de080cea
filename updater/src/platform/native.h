#pragma once
// Native strings: the OS's own form of arguments, environment values and paths
// (bytes on POSIX, UTF-16 on Windows).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kbo::platform {

using NativeString = std::filesystem::path::string_type;

// An open OS resource as the platform code holds it: a file descriptor on POSIX, a
// HANDLE on Windows (whose INVALID_HANDLE_VALUE is -1 as well).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle k_no_handle = -1;

// The UTF-8 form of a native string, or none when it is not valid Unicode.
std::optional<std::string> native_to_utf8(const NativeString& native);
// The native form of UTF-8 text.
NativeString utf8_to_native(std::string_view text);

}  // namespace kbo::platform
