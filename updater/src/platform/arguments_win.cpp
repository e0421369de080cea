#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/native.h"
#include "platform/os_error.h"

namespace kbo::platform {

Result<std::vector<std::string>> utf8_arguments(int, char**) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return last_os_error();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        auto text = native_to_utf8(argv[i]);
        if (!text) {
            ::LocalFree(argv);
            return os_error(ERROR_NO_UNICODE_TRANSLATION);
        }
        args.push_back(std::move(*text));
    }
    ::LocalFree(argv);
    return args;
}

Result<std::vector<NativeString>> native_arguments(int, char**) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return last_os_error();
    std::vector<NativeString> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

}  // namespace kbo::platform
