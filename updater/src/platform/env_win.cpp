#include "platform/env.h"

#include <windows.h>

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
