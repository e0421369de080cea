#include "platform/native.h"

#include <windows.h>

#include <climits>

namespace kbo::platform {

std::optional<std::string> native_to_utf8(const NativeString& native) {
    if (native.empty()) return std::string();
    if (native.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    const int in_len = static_cast<int>(native.size());
    // WC_ERR_INVALID_CHARS makes a lone surrogate an error instead of U+FFFD: such a
    // string is not valid Unicode and must never compare equal to any text.
    const int out_len =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, native.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (out_len <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(out_len), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, native.data(), in_len, out.data(), out_len, nullptr,
                              nullptr) != out_len)
        return std::nullopt;
    return out;
}

NativeString utf8_to_native(std::string_view text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return NativeString();
    const int in_len = static_cast<int>(text.size());
    const int out_len = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in_len, nullptr, 0);
    if (out_len <= 0) return NativeString();
    NativeString out(static_cast<size_t>(out_len), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in_len, out.data(), out_len);
    return out;
}

}  // namespace kbo::platform
