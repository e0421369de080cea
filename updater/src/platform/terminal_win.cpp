#include "platform/terminal.h"

#include <windows.h>

namespace kbo::platform {

bool stderr_is_terminal() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
    // The null device is a character device too; only a console has a console mode.
    DWORD mode = 0;
    return ::GetFileType(err) == FILE_TYPE_CHAR && ::GetConsoleMode(err, &mode) != 0;
}

}  // namespace kbo::platform
