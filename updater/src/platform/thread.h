#pragma once
// Threads as the operating system sees them.

#include <string_view>

#include "common/error.h"

namespace kbo::platform {

// Gives the calling thread a name that debuggers and the process's thread list show.
// POSIX keeps at most 15 bytes; a longer name is refused with the OS error.
Status set_current_thread_name(std::string_view name);

}  // namespace kbo::platform
