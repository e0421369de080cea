#include "install/state.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/text.h"
#include "files/safe_files.h"
#include "install/record_file.h"

namespace kbo {

namespace {

Result<State> read_state(json::Value value) {
    static constexpr std::string_view k_members[] = {"format",   "channel", "highest", "active",
                                                     "previous", "pending", "rejected"};
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "State", k_members));
    State state;
    KBO_TRY_ASSIGN(state.format, record.read("format", json::read_u32));
    KBO_TRY_ASSIGN(state.channel, record.read("channel", json::read_string));
    KBO_TRY_ASSIGN(state.highest, record.read("highest", read_release_id));
    KBO_TRY_ASSIGN(state.active, record.read_optional("active", read_installed));
    KBO_TRY_ASSIGN(state.previous, record.read_optional("previous", read_installed));
    KBO_TRY_ASSIGN(state.pending, record.read_optional("pending", read_installed));
    KBO_TRY_ASSIGN(state.rejected, record.read("rejected", json::read_bool));
    return state;
}

Status check_record(const Installed& record, const State& state, const Settings& settings) {
    KBO_TRY(check_release_id(record.id));
    KBO_TRY(check_not_older(settings.minimum, record.id));
    KBO_TRY(check_not_older(record.id, state.highest));
    // Nonces are compared as stored, so either case of hex digits names a valid folder.
    if (!is_any_hex(record.nonce, k_nonce_hex_digits)) return Error::msg(k_nonce_invalid);
    return ok();
}

nlohmann::ordered_json release_id_json(const ReleaseId& id) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = id.version;
    out["sha256"] = id.sha256;
    return out;
}

nlohmann::ordered_json installed_json(const std::optional<Installed>& installed) {
    if (!installed) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = release_id_json(installed->id);
    out["nonce"] = installed->nonce;
    return out;
}

}  // namespace

Result<State> load_state(const Installation& installation) {
    KBO_TRY_ASSIGN(State state, install_detail::read_record_file(installation.root / k_state_file, read_state));
    KBO_TRY(validate_state(state, installation.settings));
    return state;
}

Status validate_state(const State& state, const Settings& settings) {
    if (state.format != k_state_format || state.channel != settings.channel) return Error::msg(k_state_invalid);
    KBO_TRY(check_release_id(state.highest));
    KBO_TRY(check_not_older(settings.minimum, state.highest));
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record) KBO_TRY(check_record(**record, state, settings));
    }
    if (state.pending) {
        if (state.rejected || state.pending->id != state.highest || state.active == state.pending)
            return Error::msg(k_pending_invalid);
    }
    if (state.previous) {
        if (!state.active || state.previous->id.version >= state.active->id.version) return Error::msg(k_previous_invalid);
    }
    return ok();
}

Result<std::string> state_json(const State& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["format"] = state.format;
    out["channel"] = state.channel;
    out["highest"] = release_id_json(state.highest);
    out["active"] = installed_json(state.active);
    out["previous"] = installed_json(state.previous);
    out["pending"] = installed_json(state.pending);
    out["rejected"] = state.rejected;
    return json::write_pretty(out);
}

Status save_state(const Installation& installation, const State& state) {
    KBO_TRY(validate_state(state, installation.settings));
    KBO_TRY_ASSIGN(const std::string text, state_json(state));
    return write_atomic(installation.root / k_state_file, text);
}

void activate(State& state, const Installed& installed, Retire retire_active, Reject reject_unless_highest) {
    if (state.active != installed) {
        if (state.previous == installed) {
            state.previous.reset();
        } else if (retire_active == Retire::Active && state.active && state.active->id.version < installed.id.version) {
            state.previous = std::move(state.active);
        }
        state.active = installed;
    }
    state.pending.reset();
    if (reject_unless_highest == Reject::UnlessHighest && installed.id != state.highest) state.rejected = true;
}

}  // namespace kbo
