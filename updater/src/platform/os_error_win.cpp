#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "platform/native.h"

namespace kbo::platform {

Error last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

Error os_error(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System texts end with a line break (and usually a full stop) that would sit in
    // the middle of a rendered chain.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    std::optional<std::string> utf8 = native_to_utf8(text);
    if (!utf8 || utf8->empty()) utf8 = "Unknown error " + std::to_string(code);
    return Error::os(code, *utf8);
}

bool is_already_exists(const Error& error) {
    return error.os_code() == ERROR_FILE_EXISTS || error.os_code() == ERROR_ALREADY_EXISTS;
}

bool is_not_found(const Error& error) {
    return error.os_code() == ERROR_FILE_NOT_FOUND || error.os_code() == ERROR_PATH_NOT_FOUND;
}

Error not_a_directory_error() { return os_error(ERROR_DIRECTORY); }

}  // namespace kbo::platform
