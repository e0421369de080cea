#pragma once
// The update hand-off: before the launch loop the active version's signed launcher runs
// the update check (the prepare run); the installed launcher checks for itself only when
// that is not possible. After a confirmed start, copies the state no longer names go.

#include <optional>

#include "common/error.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/update.h"

namespace kbo::launcher {

// The update point of the installed launcher's run. `verified_active` is the active copy
// with its verified manifest when it passed verification at the start of the run, and
// `active_launcher` its launcher open as verified, which the prepare run is started from.
// The prepare run holds `lock` with this process and ends when this process dies, so
// that no check of this run outlives it. Returns the state reloaded from state.json; a
// reload whose highest went back behind `state_at_start` is refused.
Result<State> run_update_hand_off(const Installation& installation, const InstanceLock& lock,
                                  const State& state_at_start, const std::optional<ActiveCopy>& verified_active,
                                  const platform::File& active_launcher);

// Removes the version folders `new_state` no longer names; a failure is only logged.
void prune_after_start(const Installation& installation, const State& new_state);

}  // namespace kbo::launcher
