#include "platform/arguments.h"

namespace kbo::platform {

Result<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

Result<std::vector<NativeString>> native_arguments(int argc, char** argv) {
    std::vector<NativeString> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace kbo::platform
