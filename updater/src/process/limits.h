#pragma once
// The time limits the launcher puts on its children, all on the monotonic clock.

#include <chrono>

namespace kbo {

// A prepare run (the update check in the active version's launcher) must end within this.
inline constexpr std::chrono::seconds k_prepare_run_limit{630};
// The installed launcher's wait for a play run's readiness file.
inline constexpr std::chrono::seconds k_play_run_ready_limit{90};
// The play launcher's wait for its game client's readiness file; shorter than the
// installed launcher's, so an unconnected client is ended by its own launcher first.
inline constexpr std::chrono::seconds k_game_ready_limit{75};

}  // namespace kbo
