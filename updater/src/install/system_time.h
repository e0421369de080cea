#pragma once
// The system clock as the installation's time checks read it.

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace kbo {

constexpr std::string_view k_clock_invalid = "Systemzeit ungültig.";

// A source of the current time in whole seconds since 1970; platform::unix_time_seconds
// in the launcher, a fixed time in tests.
using TimeSource = std::function<Result<uint64_t>()>;

// The system clock (platform::unix_time_seconds).
TimeSource system_time();

// The time from `now`; its failure (a clock before 1970) is returned with the context
// "Systemzeit ungültig.".
Result<uint64_t> current_time(const TimeSource& now);

}  // namespace kbo
