#include "install/system_time.h"

#include <string>

#include "platform/clock.h"

namespace kbo {

TimeSource system_time() { return [] { return platform::unix_time_seconds(); }; }

Result<uint64_t> current_time(const TimeSource& now) { return now().context(k_clock_invalid); }

}  // namespace kbo
