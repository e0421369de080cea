#pragma once
// The sequences of the launcher's roles.

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "launcher/roles.h"

namespace kbo::launcher {

// The installed launcher: lock, log reset, update, launch loop, confirmation.
Result<uint32_t> run_starter(const fs::path& base_dir, const Args& args);
// A version launcher started by hand: hands the whole run to the installed launcher.
Result<uint32_t> run_forward(const fs::path& root, const Args& args);
// A version launcher with --kbo-prepare: the update check as the active version's launcher.
Result<uint32_t> run_prepare(const fs::path& root, const std::string& token, const fs::path& exe_dir);
// A version launcher with --kbo-play: starts the game client of its version.
Result<uint32_t> run_play(const fs::path& root, const std::string& token, const fs::path& exe_dir, const Args& game_args);

}  // namespace kbo::launcher
