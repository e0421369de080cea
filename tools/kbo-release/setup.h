#pragma once
// Setting up an installation folder: install.json, a first state.json and the
// installed launcher, checked by the launcher's own code before anything is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "install/settings.h"
#include "install/state.h"

namespace kbo::release_tool {

constexpr std::string_view k_installation_exists =
    "{} already exists; pass --force to replace install.json and state.json";
constexpr std::string_view k_feed_has_no_release = "the feed has no manifest.json to take the minimum from: {}";
constexpr std::string_view k_launcher_missing = "cannot read the launcher to install";
constexpr std::string_view k_launcher_not_copied = "cannot install the launcher";
constexpr std::string_view k_launcher_refused = "the launcher would refuse this installation";
constexpr std::string_view k_feed_path_not_unicode = "the local feed path is not valid Unicode";
constexpr std::string_view k_installation_unconfirmed = "the installation was written but does not open";
constexpr std::string_view k_installation_not_opened = "the existing installation {} does not open";
constexpr std::string_view k_installation_differs =
    "the existing installation {} is set up for another channel or public key; pass --force to set it up again";

// What happens to an existing installation: it is refused, set up anew, or kept with
// only its launcher replaced.
enum class Replace { Never, Force, LauncherOnly };

// What init_installation did.
enum class InitOutcome { SetUp, LauncherRefreshed };

struct InitRequest {
    std::filesystem::path install;
    std::string channel;
    std::string public_key;
    Feed feed;
    // The minimum as given, or none to take the feed folder's current release.
    std::optional<ReleaseId> minimum;
    std::filesystem::path minimum_from_feed;
    std::filesystem::path launcher;  // the launcher executable to install
    Replace replace = Replace::Never;
};

struct InitResult {
    Settings settings;
    State state;
    InitOutcome outcome = InitOutcome::SetUp;
};

// install.json in the layout of the system's records (two spaces per level, members
// in declared order, no final line feed).
Result<std::string> settings_json(const Settings& settings);

// The first state of an installation: no copies yet, and highest = minimum, the only
// release the state may name before the first update (it must be well formed and not
// below minimum).
State first_state(const Settings& settings);

// Sets up the installation folder (created if missing, but not its parents). The
// settings and first state are first written to a scratch folder inside it and opened
// there with open_installation, save_state and load_state; only then are the launcher,
// install.json and state.json replaced atomically, and the folder opened once more. An
// existing install.json or state.json is refused unless Replace::Force. With
// Replace::LauncherOnly an installation that already has install.json is opened with the
// launcher's code, must have the requested channel and public key, and keeps its
// settings and state: only its launcher is replaced atomically.
Result<InitResult> init_installation(const InitRequest& request);

}  // namespace kbo::release_tool
