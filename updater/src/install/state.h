#pragma once
// The version state (state.json): which installed copy starts, which one is the
// fallback, which staged copy waits for its first start, and the highest release the
// installation has accepted. It is validated whenever it is loaded or saved, so an
// invalid state never reaches the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "install/settings.h"
#include "manifest/release.h"

namespace kbo {

constexpr std::string_view k_state_invalid = "Ungültiger Installationszustand.";
constexpr std::string_view k_nonce_invalid = "Ungültige Installationskennung.";
constexpr std::string_view k_pending_invalid = "Ungültige Startversion.";
constexpr std::string_view k_previous_invalid = "Ungültige Rückfallversion.";

constexpr std::string_view k_state_file = "state.json";
// The only state format this launcher reads and writes.
constexpr uint32_t k_state_format = 1;

// The content of state.json, members in declared order, which is also the order of
// writing.
struct State {
    uint32_t format = 0;
    std::string channel;
    ReleaseId highest;                // the highest release ever accepted from the feed
    std::optional<Installed> active;  // the copy that starts
    std::optional<Installed> previous;  // the fallback copy, older than active
    std::optional<Installed> pending;   // a staged copy of highest waiting for its first start
    bool rejected = false;              // highest was tried and turned down

    bool operator==(const State&) const = default;
};

// Reads state.json in the root as install.json is read (65,536-byte limit, strict
// record, "Ungültige Einstellungen: {path}" over any JSON fault; active, previous and
// pending may be missing or null), then validate_state. Never writes.
Result<State> load_state(const Installation& installation);

// Checks the invariants in this order and returns the first broken one: format and
// channel ("Ungültiger Installationszustand."); highest well-formed ("Ungültige
// Versionskennung.") and not behind minimum (check_not_older); for pending, active,
// previous in turn: id well-formed, not behind minimum, not beyond highest, nonce of
// 32 hex digits ("Ungültige Installationskennung."); pending neither rejected, nor
// other than highest, nor equal to active ("Ungültige Startversion."); previous only
// with an active of a higher version ("Ungültige Rückfallversion.").
Status validate_state(const State& state, const Settings& settings);

// The state in the indented layout of state.json: two spaces per level, "key": value,
// absent records as null, no final newline. Fails only on text that is not UTF-8.
Result<std::string> state_json(const State& state);

// validate_state, then replaces state.json atomically with state_json. An invalid
// state is refused and the file stays as it was.
Status save_state(const Installation& installation, const State& state);

// Whether activate moves a lower active copy to previous.
enum class Retire { Active, Keep };
// Whether activating a copy other than highest marks highest as rejected.
enum class Reject { UnlessHighest, Never };

// Makes `installed` the active copy, in memory only: a copy that was previous leaves
// that place; otherwise, with Retire::Active, a present active of a lower version
// becomes previous, and any other former active is dropped. pending is always cleared;
// with Reject::UnlessHighest, rejected becomes true when installed.id is not highest.
void activate(State& state, const Installed& installed, Retire retire_active, Reject reject_unless_highest);

}  // namespace kbo
