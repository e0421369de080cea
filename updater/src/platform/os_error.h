#pragma once
// Operating-system errors as Error values: "{system text} (os error {code})".

#include "common/error.h"

namespace kbo::platform {

// The error of the calling thread's last failed system call.
Error last_os_error();
// The error for a given OS error code.
Error os_error(int code);

// Whether the error at the bottom of `error` says that a name already exists.
bool is_already_exists(const Error& error);
// Whether the error at the bottom of `error` says that a name does not exist.
bool is_not_found(const Error& error);
// The error for a name that is there but is no folder where a folder is needed.
Error not_a_directory_error();

}  // namespace kbo::platform
