#pragma once
// The play run's body: start the game client of the launcher's own version, tell it
// where its server is and where to report readiness, and turn the outcome into the
// play launcher's exit code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "launcher/roles.h"

namespace kbo::launcher {

namespace fs = std::filesystem;

// The environment the game is started with: the readiness file, the game server's
// address, whether only that remote server may be used, and the data folder of a
// development run.
inline constexpr std::string_view k_env_ready = "KBO_READY";
inline constexpr std::string_view k_env_server = "KBO_SERVER";
inline constexpr std::string_view k_env_remote_only = "KBO_REMOTE_ONLY";
inline constexpr std::string_view k_env_dev_data = "KBO_DEV_DATA";

// What the game start needs to know of the installation and the own version.
struct GameStartInput {
    fs::path root;                          // the installation root
    fs::path version_dir;                   // the own version's folder
    uint64_t version = 0;                   // the own version's number
    std::optional<std::string> feed_url;    // the feed address text of a `url` feed; none for `local`
};

// Starts `version_dir/kelto-brimle-oskavane.exe` with `game_args` and the game's
// environment, waits up to `ready_limit` for its readiness file in `start_dir`, then for
// its end. The result is the client's code after a confirmed connection, else 0 or 3.
Result<uint32_t> start_game(const GameStartInput& input, const fs::path& start_dir, const Args& game_args,
                            std::chrono::milliseconds ready_limit);

}  // namespace kbo::launcher
