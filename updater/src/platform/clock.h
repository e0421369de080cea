#pragma once
// The system clock in whole seconds since 1970-01-01 UTC.

#include <cstdint>

#include "common/error.h"

namespace kbo::platform {

// Whole seconds since 1970, fractions dropped; an error when the clock is before 1970.
Result<uint64_t> unix_time_seconds();

}  // namespace kbo::platform
