#pragma once
// Which part the running executable plays, decided from its own folder, the folders
// around it and the command line.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/native.h"

namespace kbo::launcher {

namespace fs = std::filesystem;
using Args = std::vector<platform::NativeString>;

inline constexpr std::string_view k_switch_prepare = "--kbo-prepare";
inline constexpr std::string_view k_switch_play = "--kbo-play";
inline constexpr std::string_view k_switch_install_only = "--install-only";
inline constexpr std::string_view k_switch_smoke = "--smoke";

// The installed launcher, working on the installation folder `base_dir`.
struct Starter { fs::path base_dir; };
// A version launcher started without a switch.
struct Forward { fs::path root; };
// A version launcher running the update check for the installed launcher.
struct Prepare { fs::path root; std::string token; };
// A version launcher starting the game client.
struct Play { fs::path root; std::string token; Args game_args; };

using LaunchRole = std::variant<Starter, Forward, Prepare, Play>;

// The parent folder of `path`, or none for a root.
std::optional<fs::path> parent_of(const fs::path& path);

// The installation root two levels above `exe_dir` when `exe_dir` lies directly in
// `<root>/versions/` and `<root>/install.json` is a file; errors answer none.
std::optional<fs::path> find_installation_root(const fs::path& exe_dir);

// The project's `dist` folder when the launcher was just built in the project tree
// (`<project>/build/release`); every failed check, also an error, answers none.
std::optional<fs::path> detect_development_layout(const fs::path& exe_dir);

// The version launcher's role for `args`: Forward without a switch, else Prepare or
// Play with a token of exactly 32 hex digits ("Startkennung fehlt.", "Ungültige Startkennung.").
Result<LaunchRole> select_role(const fs::path& root, const Args& args);

// Whether `arg` is exactly the switch `name`.
bool is_switch(const platform::NativeString& arg, std::string_view name);
// Whether the switch `name` is among `args`.
bool has_switch(const Args& args, std::string_view name);

}  // namespace kbo::launcher
