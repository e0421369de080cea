#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/native.h"
#include "platform/os_error.h"

namespace kbo::platform {

bool stderr_is_terminal() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
    // The null device is a character device too; only a console has a console mode.
    DWORD mode = 0;
    return ::GetFileType(err) == FILE_TYPE_CHAR && ::GetConsoleMode(err, &mode) != 0;
}

Result<std::string> read_terminal_secret(std::string_view prompt, size_t limit) {
    const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return last_os_error();
    const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    if (!::GetConsoleMode(in, &saved)) {
        Error e = last_os_error();
        ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        return e;
    }
    const NativeString wide_prompt = utf8_to_native(prompt);
    DWORD written = 0;
    if (out != INVALID_HANDLE_VALUE)
        ::WriteConsoleW(out, wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written, nullptr);
    ::SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    NativeString line;
    std::optional<Error> failed;
    for (;;) {
        wchar_t c = 0;
        DWORD n = 0;
        if (!::ReadConsoleW(in, &c, 1, &n, nullptr)) {
            failed = last_os_error();
            break;
        }
        if (n == 0 || c == L'\n') break;
        if (c == L'\r') continue;
        line.push_back(c);
        // A UTF-16 unit is at most three UTF-8 bytes: past this the line is surely too long.
        if (line.size() > limit) break;
    }
    ::SetConsoleMode(in, saved);
    if (out != INVALID_HANDLE_VALUE) {
        ::WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
        ::CloseHandle(out);
    }
    ::CloseHandle(in);
    if (failed) {
        SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
        return std::move(*failed);
    }
    auto utf8 = native_to_utf8(line);
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    if (!utf8) return os_error(ERROR_NO_UNICODE_TRANSLATION);
    return std::move(*utf8);
}

Result<std::string> read_descriptor(int fd, size_t limit) {
    const intptr_t raw = ::_get_osfhandle(fd);
    if (raw == -1) return os_error(ERROR_INVALID_HANDLE);
    const HANDLE handle = reinterpret_cast<HANDLE>(raw);
    std::string data;
    char buffer[4096];
    while (data.size() <= limit) {
        const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit + 1 - data.size()));
        DWORD n = 0;
        if (!::ReadFile(handle, buffer, want, &n, nullptr)) {
            // The writing end of a pipe closed: the end of the data.
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            return last_os_error();
        }
        if (n == 0) break;
        data.append(buffer, n);
    }
    return data;
}

}  // namespace kbo::platform
