#pragma once
// The arguments of a program, as its own code reads them.

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::platform {

// The arguments after the program name in UTF-8. On POSIX they are argv's bytes as
// given; on Windows the UTF-16 command line split by CommandLineToArgvW (argv there is
// in the ANSI code page). An argument that is not valid Unicode fails with the OS error.
Result<std::vector<std::string>> utf8_arguments(int argc, char** argv);

// The arguments after the program name in the system's own form: on POSIX argv's bytes,
// on Windows the UTF-16 command line split by CommandLineToArgvW. A command line that
// cannot be split fails with the OS error.
Result<std::vector<NativeString>> native_arguments(int argc, char** argv);

}  // namespace kbo::platform
