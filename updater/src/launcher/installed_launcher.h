#pragma once
// The installed launcher, the program the player starts: it holds the instance lock,
// keeps the installation consistent and hands every start of the game to the launcher
// of a verified version, falling back from pending to active to previous.

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "launcher/roles.h"

namespace kbo::launcher {

// The installed launcher's whole run on the installation folder `base_dir`: the lock,
// the log reset, the start check of the active version, the update hand-off, then
// either the --install-only check or the launch loop and the confirmation of a start.
// Returns the exit code; an error goes to the error report.
Result<uint32_t> run_starter(const fs::path& base_dir, const Args& args);

}  // namespace kbo::launcher
