#include "platform/env.h"

#include <windows.h>

#include <stdlib.h>

#include <vector>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// Paths and values longer than this are refused rather than grown without bound.
constexpr DWORD k_longest_text = 1u << 20;

}  // namespace

std::optional<NativeString> get_env(std::string_view name) {
    const NativeString wide_name = utf8_to_native(name);
    NativeString value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // 0 is both "not set" and "set to the empty text"; only the error tells.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return NativeString();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        if (n > k_longest_text) return std::nullopt;
        value.resize(n);
    }
}

Result<std::optional<size_t>> take_env(std::string_view name, std::span<char> out) {
    const NativeString wide_name = utf8_to_native(name);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::optional<size_t>();
        return last_os_error();
    }
    if (needed > k_longest_text) return os_error(ERROR_INSUFFICIENT_BUFFER);
    // Room for the whole value at once, wiped before it goes.
    std::vector<wchar_t> value(needed, L'\0');
    const DWORD units = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    // The C runtime keeps its own copy of the environment; an empty value removes it.
    const NativeString removal = wide_name + L"=";
    (void)::_wputenv(removal.c_str());
    Result<std::optional<size_t>> result = std::optional<size_t>(0);
    if (units > 0 && units < needed) {
        const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(units),
                                                 nullptr, 0, nullptr, nullptr);
        if (length <= 0) {
            result = os_error(ERROR_NO_UNICODE_TRANSLATION);
        } else if (static_cast<size_t>(length) > out.size()) {
            result = std::optional<size_t>(static_cast<size_t>(length));
        } else {
            ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(units), out.data(),
                                  static_cast<int>(out.size()), nullptr, nullptr);
            result = std::optional<size_t>(static_cast<size_t>(length));
        }
    }
    SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
    return result;
}

Result<std::filesystem::path> executable_path() {
    NativeString buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return last_os_error();
        // A full buffer means the name was cut (ERROR_INSUFFICIENT_BUFFER).
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= k_longest_text) return os_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::filesystem::path> find_program(std::string_view name) {
    const NativeString wide = utf8_to_native(name);
    NativeString buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return last_os_error();
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (n > k_longest_text) return os_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(n);
    }
}

Result<std::filesystem::path> current_dir() {
    NativeString buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return last_os_error();
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (n > k_longest_text) return os_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(n);
    }
}

void write_stderr_line(std::string_view line) {
    // A program of the GUI subsystem usually has no standard error at all; it has one
    // when its starter handed it one (a test, a console that redirected it).
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(err, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

}  // namespace kbo::platform
