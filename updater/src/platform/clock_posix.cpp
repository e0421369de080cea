#include "platform/clock.h"

#include <chrono>

namespace kbo::platform {

Result<uint64_t> unix_time_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return Error::msg("second time provided was later than self");
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kbo::platform
