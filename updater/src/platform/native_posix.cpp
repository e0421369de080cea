#include "platform/native.h"

#include "common/text.h"

namespace kbo::platform {

std::optional<std::string> native_to_utf8(const NativeString& native) {
    if (!is_valid_utf8(native)) return std::nullopt;
    return native;
}

NativeString utf8_to_native(std::string_view text) { return NativeString(text); }

}  // namespace kbo::platform
