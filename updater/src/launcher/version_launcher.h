#pragma once
// The version launcher: the signed copy of the launcher in a version folder, which the
// installed launcher starts for the update check (--kbo-prepare) or the game start
// (--kbo-play); started by hand it hands the whole run to the installed launcher.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "launcher/roles.h"

namespace kbo::launcher {

// Started by hand: starts the installed launcher of `root` with `args` and returns its code.
Result<uint32_t> run_forward(const fs::path& root, const Args& args);
// With --kbo-prepare: the update check as the active version's launcher; 0 after a
// successful check, 10 after a failed one, "Veralteter Launcher." when its version is
// not the active one.
Result<uint32_t> run_prepare(const fs::path& root, const std::string& token, const fs::path& exe_dir);
// With --kbo-play: starts the game client of its version (start_game).
Result<uint32_t> run_play(const fs::path& root, const std::string& token, const fs::path& exe_dir, const Args& game_args);

}  // namespace kbo::launcher
