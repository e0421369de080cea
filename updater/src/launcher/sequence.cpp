#include "launcher/sequence.h"

#include <array>

#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "launcher/game_start.h"
#include "launcher/hand_off.h"
#include "launcher/launcher.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "manifest/package_path.h"
#include "launcher/report.h"
#include "launcher/start_dir.h"
#include "platform/fs.h"
#include "process/child.h"
#include "process/limits.h"

namespace kbo::launcher {

namespace {

std::string version_text(const Installed& installed) { return std::to_string(installed.id.version); }

std::string text_of(const Error& error) { return error.render(); }

// The candidates of the launch loop, in the order they are tried.
std::vector<Installed> candidates_of(const State& state) {
    std::vector<Installed> out;
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record) out.push_back(**record);
    }
    return out;
}

bool only_install_only(const Args& args) { return args.size() == 1 && is_switch(args[0], k_switch_install_only); }

// How one start attempt of the launch loop ended.
struct Attempt {
    enum class Kind { Confirmed, EndedNormally, Failed } kind;
    std::optional<Child> child;
    std::optional<StartDir> start_dir;
    std::optional<Error> error;
};

Attempt failed(Error error) { return Attempt{Attempt::Kind::Failed, std::nullopt, std::nullopt, std::move(error)}; }

// One play run of `candidate`: start its launcher with --kbo-play, wait for the game's
// readiness, and judge an end without it.
Attempt attempt_start(const Installation& installation, const Installed& candidate, const Args& args) {
    auto start_dir = create_start_dir(installation.root);
    if (!start_dir.ok()) return failed(std::move(start_dir).error());
    Args play_args = {platform::utf8_to_native(k_switch_play), platform::utf8_to_native(start_dir->token())};
    play_args.insert(play_args.end(), args.begin(), args.end());
    auto started = start_hidden(version_dir(installation, candidate) / k_launcher_exe, play_args, {});
    if (!started.ok()) return failed(std::move(started).error().context(k_launcher_start_failed));
    Child child = std::move(started).value();

    const fs::path ready = start_dir->ready_path();
    auto confirmed = wait_ready(child, ready, k_play_run_ready_limit);
    if (!confirmed.ok()) return failed(std::move(confirmed).error());
    if (*confirmed) return Attempt{Attempt::Kind::Confirmed, std::move(child), std::move(start_dir).value(), std::nullopt};

    auto code = wait_child(child);
    if (!code.ok()) return failed(std::move(code).error());
    const Error unconfirmed = Error::msg(k_no_confirmation, {render_code(*code)});
    if (has_switch(args, k_switch_smoke)) return failed(unconfirmed);
    auto ready_left = platform::exists(ready);
    if (!ready_left.ok()) return failed(std::move(ready_left).error());
    if (*ready_left) return failed(unconfirmed);
    const bool quit_unconnected =
        *code == 0 || (*code == k_exit_not_confirmed &&
                       last_log_line(installation.root) == fill(k_log_ended_unconnected, {"0"}));
    if (quit_unconnected) return Attempt{Attempt::Kind::EndedNormally, std::nullopt, std::nullopt, std::nullopt};
    return failed(unconfirmed);
}

// After a confirmed start: activation, pruning, waiting for the game to end.
Result<uint32_t> finish_confirmed(const Installation& installation, const State& state, const Installed& candidate,
                                  Attempt attempt, bool active_verified, bool highest_failed, bool any_start_failed,
                                  const Args& args) {
    State new_state = state;
    activate(new_state, candidate, active_verified ? Retire::Active : Retire::Keep,
             highest_failed ? Reject::UnlessHighest : Reject::Never);
    std::optional<Error> save_error;
    if (new_state != state) {
        auto saved = save_state(installation, new_state);
        if (!saved.ok()) save_error = std::move(saved).error();
    }
    if (!save_error) {
        log_line(installation.root, fill(k_log_confirmed, {version_text(candidate)}));
        prune_after_start(installation, new_state);
    }
    KBO_TRY_ASSIGN(const uint32_t code, wait_child(*attempt.child));
    if (save_error) return std::move(*save_error).context(k_activation_failed);
    log_line(installation.root, fill(k_log_game_ended, {render_code(code)}));
    attempt.start_dir->release();
    if (any_start_failed && code == 0 && has_switch(args, k_switch_smoke)) return k_exit_smoke_fallback;
    return code;
}

// Steps every version launcher takes first: its start folder proves who started it,
// and its own folder must be one of the copies the state names.
struct OwnVersion {
    Installation installation;
    State state;
    Installed own;
    VerifiedManifest manifest;
};

Result<OwnVersion> find_own_version(const fs::path& root, const std::string& token, const fs::path& exe_dir) {
    KBO_TRY(check_dir(start_dir_path(root, token)));
    KBO_TRY_ASSIGN(Installation installation, open_installation(root));
    KBO_TRY_ASSIGN(State state, load_state(installation));
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record && version_dir(installation, **record) == exe_dir) {
            const Installed own = **record;
            KBO_TRY_ASSIGN(VerifiedManifest manifest, load_local_manifest(installation, own));
            return OwnVersion{std::move(installation), std::move(state), own, std::move(manifest)};
        }
    }
    return Error::msg(k_not_in_installation);
}

}  // namespace

Result<uint32_t> run_starter(const fs::path& base_dir, const Args& args) {
    auto lock = acquire_instance_lock(base_dir / "launch.lock");
    // Only a lock held by someone else means "already running"; a launch.lock that is no
    // plain file, or cannot be opened at all, is an error like any other.
    if (!lock.ok() && lock.error().outermost() != k_instance_active) return std::move(lock).error();
    if (!lock.ok()) {
        if (messages_allowed(args)) {
            show_message(ui_language() == Language::En ? std::string(k_box_lock_en)
                                                       : fill(k_box_lock_de, {lock.error().render()}));
        }
        return k_exit_lock_taken;
    }
    KBO_TRY(reset_log(base_dir));
    KBO_TRY_ASSIGN(const Installation installation, open_installation(base_dir));
    // Holding the lock, this launcher is the only one: what earlier runs left is stale.
    remove_leftovers(installation.root);
    KBO_TRY_ASSIGN(const State state_at_start, load_state(installation));

    std::optional<ActiveCopy> verified_active;
    if (state_at_start.active) {
        auto verified = verify_version(installation, *state_at_start.active, CheckTime::Skip);
        if (verified.ok()) {
            verified_active = ActiveCopy{*state_at_start.active, std::move(verified).value()};
        } else {
            log_line(base_dir, fill(k_log_active_damaged, {text_of(verified.error())}));
        }
    }
    const bool active_verified = verified_active.has_value();

    KBO_TRY_ASSIGN(const State state, run_update_hand_off(installation, state_at_start, verified_active));

    if (only_install_only(args)) {
        if (!find_verified_copy(installation, state, state.highest)) return Error::msg(k_install_incomplete);
        log_line(base_dir, fill(k_log_install_only_done, {std::to_string(state.highest.version)}));
        return k_exit_ok;
    }

    bool any_start_failed = false;
    bool highest_failed = false;
    for (const Installed& candidate : candidates_of(state)) {
        const CheckTime check_time = candidate == state.pending ? CheckTime::Apply : CheckTime::Skip;
        auto verified = verify_version(installation, candidate, check_time);
        if (!verified.ok()) {
            log_line(base_dir, fill(k_log_candidate_rejected, {version_text(candidate), text_of(verified.error())}));
            continue;
        }
        Attempt attempt = attempt_start(installation, candidate, args);
        if (attempt.kind == Attempt::Kind::Confirmed) {
            return finish_confirmed(installation, state, candidate, std::move(attempt), active_verified, highest_failed,
                                    any_start_failed, args);
        }
        if (attempt.kind == Attempt::Kind::EndedNormally) return k_exit_ok;
        // The attempt's child and start folder are gone by now (released with the attempt).
        any_start_failed = true;
        if (candidate.id == state.highest) highest_failed = true;
        log_line(base_dir, fill(k_log_start_failed, {version_text(candidate), text_of(*attempt.error)}));
    }

    if (!any_start_failed) return Error::msg(k_no_verified_version);
    log_line(base_dir, std::string(k_log_launch_failed));
    if (messages_allowed(args)) {
        show_message(ui_language() == Language::En ? k_box_launch_failed_en : k_log_launch_failed);
    }
    return k_exit_not_confirmed;
}

Result<uint32_t> run_forward(const fs::path& root, const Args& args) {
    KBO_TRY_ASSIGN(Child child, start_hidden(root / k_launcher_exe, args, {}));
    return wait_child(child);
}

Result<uint32_t> run_prepare(const fs::path& root, const std::string& token, const fs::path& exe_dir) {
    KBO_TRY_ASSIGN(OwnVersion own, find_own_version(root, token, exe_dir));
    if (!own.state.active || *own.state.active != own.own) return Error::msg(k_outdated_launcher);
    log_line(root, fill(k_log_prepare_checks, {version_text(own.own)}));
    const ActiveCopy active{own.own, std::move(own.manifest)};
    auto updated = run_update(own.installation, own.state, &active);
    if (!updated.ok()) {
        log_line(root, fill(k_log_update_not_taken, {text_of(updated.error())}));
        return k_exit_update_failed;
    }
    return k_exit_ok;
}

Result<uint32_t> run_play(const fs::path& root, const std::string& token, const fs::path& exe_dir, const Args& game_args) {
    KBO_TRY_ASSIGN(OwnVersion own, find_own_version(root, token, exe_dir));
    GameStartInput input{root, version_dir(own.installation, own.own), own.own.id.version, std::nullopt};
    if (const auto* url = std::get_if<FeedUrl>(&own.installation.settings.feed)) input.feed_url = url->url;
    return start_game(input, start_dir_path(root, token), game_args, k_game_ready_limit);
}

}  // namespace kbo::launcher
