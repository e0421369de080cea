#include "platform/clock.h"

#include <windows.h>

namespace kbo::platform {

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01; this many lie before 1970-01-01.
constexpr uint64_t k_ticks_before_1970 = 116'444'736'000'000'000ull;
constexpr uint64_t k_ticks_per_second = 10'000'000ull;

}  // namespace

Result<uint64_t> unix_time_seconds() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (ticks < k_ticks_before_1970) return Error::msg("second time provided was later than self");
    return (ticks - k_ticks_before_1970) / k_ticks_per_second;
}

}  // namespace kbo::platform
