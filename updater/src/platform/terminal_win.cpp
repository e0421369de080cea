#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/native.h"
#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// What the console control handler needs to give the console its echo back when
// Ctrl-C, Ctrl-Break or closing the window ends the process at the prompt.
HANDLE g_console_in = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;

BOOL WINAPI restore_console_mode(DWORD) {
    ::SetConsoleMode(g_console_in, g_saved_mode);
    // Not handled: the next handler (the system's, which ends the process) runs.
    return FALSE;
}

}  // namespace

bool stderr_is_terminal() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
    // The null device is a character device too; only a console has a console mode.
    DWORD mode = 0;
    return ::GetFileType(err) == FILE_TYPE_CHAR && ::GetConsoleMode(err, &mode) != 0;
}

Result<size_t> read_terminal_secret(std::string_view prompt, std::span<char> out) {
    const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return last_os_error();
    const HANDLE console_out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    if (!::GetConsoleMode(in, &saved)) {
        Error e = last_os_error();
        ::CloseHandle(in);
        if (console_out != INVALID_HANDLE_VALUE) ::CloseHandle(console_out);
        return e;
    }
    const NativeString wide_prompt = utf8_to_native(prompt);
    DWORD written = 0;
    if (console_out != INVALID_HANDLE_VALUE)
        ::WriteConsoleW(console_out, wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written, nullptr);
    // Room for the whole line at once, so that it is never copied on growth: a UTF-8
    // byte is at least a part of one UTF-16 unit.
    std::vector<wchar_t> line(out.size() + 1, L'\0');
    size_t units = 0;
    std::optional<Error> failed;
    g_console_in = in;
    g_saved_mode = saved;
    const bool guarded = ::SetConsoleCtrlHandler(restore_console_mode, TRUE) != 0;
    ::SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    while (units < line.size()) {
        wchar_t c = 0;
        DWORD n = 0;
        if (!::ReadConsoleW(in, &c, 1, &n, nullptr)) {
            failed = last_os_error();
            break;
        }
        if (n == 0 || c == L'\n') break;
        if (c == L'\r') continue;
        line[units++] = c;
        c = 0;
    }
    ::SetConsoleMode(in, saved);
    if (guarded) ::SetConsoleCtrlHandler(restore_console_mode, FALSE);
    if (console_out != INVALID_HANDLE_VALUE) {
        ::WriteConsoleW(console_out, L"\r\n", 2, &written, nullptr);
        ::CloseHandle(console_out);
    }
    ::CloseHandle(in);
    size_t length = 0;
    if (!failed && units > 0) {
        // An overlong line is reported as filling `out`, unconverted (the caller refuses
        // it); a line that is not valid UTF-16 fails.
        const int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, line.data(), static_cast<int>(units),
                                                 nullptr, 0, nullptr, nullptr);
        if (needed <= 0) {
            failed = os_error(ERROR_NO_UNICODE_TRANSLATION);
        } else if (static_cast<size_t>(needed) > out.size()) {
            length = out.size();
        } else {
            length = static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, line.data(),
                                                               static_cast<int>(units), out.data(),
                                                               static_cast<int>(out.size()), nullptr, nullptr));
        }
    }
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    if (failed) return std::move(*failed);
    return length;
}

Result<size_t> read_descriptor(int fd, std::span<char> out) {
    const intptr_t raw = ::_get_osfhandle(fd);
    if (raw == -1) return os_error(ERROR_INVALID_HANDLE);
    const HANDLE handle = reinterpret_cast<HANDLE>(raw);
    size_t length = 0;
    while (length < out.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - length, 1u << 20));
        DWORD n = 0;
        if (!::ReadFile(handle, out.data() + length, want, &n, nullptr)) {
            // The writing end of a pipe closed: the end of the data.
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            return last_os_error();
        }
        if (n == 0) break;
        length += n;
    }
    return length;
}

}  // namespace kbo::platform
