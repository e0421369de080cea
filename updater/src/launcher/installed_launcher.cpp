#include "launcher/installed_launcher.h"

#include <optional>
#include <variant>
#include <vector>

#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "launcher/exit_codes.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "launcher/report.h"
#include "launcher/start_dir.h"
#include "launcher/update_hand_off.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "process/child.h"
#include "process/limits.h"

namespace kbo::launcher {

namespace {

// Held by the installed launcher for its whole run, so only one runs at a time.
constexpr std::string_view k_lock_name = "launch.lock";

std::string version_text(const Installed& installed) { return std::to_string(installed.id.version); }

// Whether a start of this run failed, so that the launch loop fell back to a later candidate.
enum class Fallback { No, Yes };

// A start the game confirmed: its play launcher still runs, and its start folder stays
// until that launcher has ended.
struct Confirmed {
    Child child;
    StartDir start_dir;
};
// The play launcher ended without confirmation in a way that means the player closed the
// game before it connected: the run ends normally.
struct EndedUnconnected {};
// How one start attempt of the launch loop ended; an Error is a failed start.
using Attempt = std::variant<Confirmed, EndedUnconnected, Error>;

// The installation as this run found it, opened under the lock.
struct RunStart {
    Installation installation;
    State state_at_start;
};

// Another launcher holds the lock: the player is told so, nothing is logged. Only a lock
// held by someone else means "already running"; a launch.lock that is no plain file, or
// cannot be opened at all, is an error like any other.
Result<uint32_t> end_without_lock(Error lock_error, const Args& args) {
    if (lock_error.outermost() != k_instance_active) return lock_error;
    if (messages_allowed(args)) {
        if (ui_language() == Language::En) {
            show_message(k_box_lock_en);
        } else {
            show_message(fill(k_box_lock_de, {lock_error.render()}));
        }
    }
    return k_exit_lock_taken;
}

// The log reset, the installation and the state the run starts from.
Result<RunStart> open_run(const fs::path& base_dir) {
    KBO_TRY(reset_log(base_dir));
    KBO_TRY_ASSIGN(Installation installation, open_installation(base_dir));
    // Holding the lock, this launcher is the only one: what earlier runs left is stale.
    remove_leftovers(installation.root);
    KBO_TRY_ASSIGN(State state_at_start, load_state(installation));
    return RunStart{std::move(installation), std::move(state_at_start)};
}

// The start check of the active version: the copy with its verified manifest, or none
// when there is no active version or it is damaged (which is logged). What it saw of the
// copy's files goes to `seen`, so that the launch loop's check of the same copy reads
// only what changed since; its launcher stays open in `launcher` as verified, to be
// started from.
std::optional<ActiveCopy> check_active_version(const Installation& installation, const State& state_at_start,
                                               CopyIdentity& seen, platform::File& launcher) {
    if (!state_at_start.active) return std::nullopt;
    auto verified =
        verify_version(installation, *state_at_start.active, CheckTime::Skip, system_time(), &seen, &launcher);
    if (!verified.ok()) {
        log_line(installation.root, fill(k_log_active_damaged, {verified.error().render()}));
        return std::nullopt;
    }
    return ActiveCopy{*state_at_start.active, std::move(verified).value()};
}

bool only_install_only(const Args& args) { return args.size() == 1 && is_switch(args[0], k_switch_install_only); }

// --install-only: no game; success only when the highest release has a copy that verifies.
Result<uint32_t> finish_install_only(const Installation& installation, const State& state, const ProvedCopy* active) {
    if (!find_verified_copy(installation, state, state.highest, system_time(), active))
        return Error::msg(k_install_incomplete);
    log_line(installation.root, fill(k_log_install_only_done, {std::to_string(state.highest.version)}));
    return k_exit_ok;
}

// The candidates of the launch loop, in the order they are tried.
std::vector<Installed> candidates_of(const State& state) {
    std::vector<Installed> out;
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record) out.push_back(**record);
    }
    return out;
}

// One play run of `candidate`: start its launcher with --kbo-play, wait for the game's
// readiness, and judge an end without it.
Attempt attempt_start(const Installation& installation, const InstanceLock& lock, const Installed& candidate,
                      const platform::File& launcher, const Args& args) {
    auto start_dir = create_start_dir(installation.root);
    if (!start_dir.ok()) return std::move(start_dir).error();
    Args play_args = {platform::utf8_to_native(k_switch_play), platform::utf8_to_native(start_dir->token())};
    play_args.insert(play_args.end(), args.begin(), args.end());
    // The play launcher keeps the installation locked while its game runs, also when this
    // launcher is ended; the game itself gets no part in the lock and outlives both.
    const RunTies ties{.shared_lock = &lock.file(), .image = &launcher};
    auto started = start_hidden(version_dir(installation, candidate) / k_launcher_exe, play_args, {}, ties);
    if (!started.ok()) return std::move(started).error().context(k_launcher_start_failed);
    Child child = std::move(started).value();

    const fs::path ready = start_dir->ready_path();
    auto confirmed = wait_ready(child, ready, k_play_run_ready_limit);
    if (!confirmed.ok()) return std::move(confirmed).error();
    if (*confirmed) return Confirmed{std::move(child), std::move(start_dir).value()};

    auto code = wait_child(child);
    if (!code.ok()) return std::move(code).error();
    Error unconfirmed = Error::msg(k_no_confirmation, {render_code(*code)});
    if (has_switch(args, k_switch_smoke)) return unconfirmed;
    auto ready_left = platform::exists(ready);
    if (!ready_left.ok()) return std::move(ready_left).error();
    if (*ready_left) return unconfirmed;
    const bool quit_unconnected =
        *code == 0 || (*code == k_exit_not_confirmed &&
                       last_log_line(installation.root) == fill(k_log_ended_unconnected, {"0"}));
    if (quit_unconnected) return EndedUnconnected{};
    return unconfirmed;
}

// After a confirmed start: activation, pruning, waiting for the game to end.
Result<uint32_t> finish_confirmed(const Installation& installation, const State& state, const Installed& candidate,
                                  Confirmed confirmed, Retire retire, Reject reject, Fallback fallback,
                                  const Args& args) {
    State new_state = state;
    activate(new_state, candidate, retire, reject);
    std::optional<Error> save_error;
    if (new_state != state) {
        auto saved = save_state(installation, new_state);
        if (!saved.ok()) save_error = std::move(saved).error();
    }
    if (!save_error) {
        log_line(installation.root, fill(k_log_confirmed, {version_text(candidate)}));
        prune_after_start(installation, new_state);
    }
    KBO_TRY_ASSIGN(const uint32_t code, wait_child(confirmed.child));
    if (save_error) return std::move(*save_error).context(k_activation_failed);
    log_line(installation.root, fill(k_log_game_ended, {render_code(code)}));
    confirmed.start_dir.release();
    if (fallback == Fallback::Yes && code == 0 && has_switch(args, k_switch_smoke)) return k_exit_smoke_fallback;
    return code;
}

// Every start failed: the player is told, and the run ends with "no start confirmed".
uint32_t end_launch_failed(const Installation& installation, const Args& args) {
    log_line(installation.root, std::string(k_log_launch_failed));
    if (messages_allowed(args)) {
        show_message(ui_language() == Language::En ? k_box_launch_failed_en : k_log_launch_failed);
    }
    return k_exit_not_confirmed;
}

// The launch loop: pending, active and previous in turn, each verified and started in a
// play run, until a start is confirmed or the player ended the game unconnected.
// `retire` says whether the active copy may give way to a newly confirmed one; `active`
// is the active copy as the start check proved it, if it did.
Result<uint32_t> run_launch_loop(const Installation& installation, const InstanceLock& lock, const State& state,
                                 Retire retire, const ProvedCopy* active, const Args& args) {
    Fallback fallback = Fallback::No;
    // A failed start of the highest release rejects it once another copy is confirmed.
    Reject reject = Reject::Never;
    for (const Installed& candidate : candidates_of(state)) {
        const CheckTime check_time = candidate == state.pending ? CheckTime::Apply : CheckTime::Skip;
        // The play launcher is started from the very file that was verified here.
        platform::File launcher;
        const Status verified = verify_again(installation, candidate, check_time, active, system_time(), &launcher);
        if (!verified.ok()) {
            log_line(installation.root,
                     fill(k_log_candidate_rejected, {version_text(candidate), verified.error().render()}));
            continue;
        }
        Attempt attempt = attempt_start(installation, lock, candidate, launcher, args);
        if (auto* confirmed = std::get_if<Confirmed>(&attempt)) {
            return finish_confirmed(installation, state, candidate, std::move(*confirmed), retire, reject, fallback,
                                    args);
        }
        if (std::holds_alternative<EndedUnconnected>(attempt)) return k_exit_ok;
        // The attempt's child and start folder are gone by now (released in attempt_start).
        fallback = Fallback::Yes;
        if (candidate.id == state.highest) reject = Reject::UnlessHighest;
        log_line(installation.root,
                 fill(k_log_start_failed, {version_text(candidate), std::get<Error>(attempt).render()}));
    }
    if (fallback == Fallback::No) return Error::msg(k_no_verified_version);
    return end_launch_failed(installation, args);
}

}  // namespace

Result<uint32_t> run_starter(const fs::path& base_dir, const Args& args) {
    auto lock = acquire_instance_lock(base_dir / k_lock_name);
    if (!lock.ok()) return end_without_lock(std::move(lock).error(), args);
    // The lock is held from here until this function returns.
    KBO_TRY_ASSIGN(const RunStart run, open_run(base_dir));
    CopyIdentity active_seen;
    platform::File active_launcher;
    std::optional<ActiveCopy> verified_active =
        check_active_version(run.installation, run.state_at_start, active_seen, active_launcher);
    KBO_TRY_ASSIGN(const State state,
                   run_update_hand_off(run.installation, *lock, run.state_at_start, verified_active, active_launcher));
    // Only an active copy that verified at the start of the run may be retired as previous.
    const Retire retire = verified_active ? Retire::Active : Retire::Keep;
    // A later check of the active copy reads only the files that changed since the start
    // check read them all. When a pending copy comes first, the active copy's manifest
    // is let go, so that its check does not hold two manifests at once; the active copy's
    // check then reads its manifest again, still none of its unchanged files.
    std::optional<Installed> active_record;
    std::optional<ProvedCopy> proved;
    if (verified_active) {
        active_record = verified_active->installed;
        if (state.pending) verified_active.reset();
        proved.emplace(ProvedCopy{*active_record, verified_active ? &verified_active->manifest : nullptr, active_seen});
    }
    const ProvedCopy* active = proved ? &*proved : nullptr;
    if (only_install_only(args)) return finish_install_only(run.installation, state, active);
    return run_launch_loop(run.installation, *lock, state, retire, active, args);
}

}  // namespace kbo::launcher
