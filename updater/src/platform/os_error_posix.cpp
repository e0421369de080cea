#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace kbo::platform {

Error last_os_error() { return os_error(errno); }

Error os_error(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error::os(code, text);
}

bool is_already_exists(const Error& error) { return error.os_code() == EEXIST; }

bool is_not_found(const Error& error) { return error.os_code() == ENOENT; }

Error not_a_directory_error() { return os_error(ENOTDIR); }

}  // namespace kbo::platform
