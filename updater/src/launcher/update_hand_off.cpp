#include "launcher/update_hand_off.h"

#include "launcher/exit_codes.h"
#include "launcher/log.h"
#include "launcher/roles.h"
#include "launcher/messages.h"
#include "manifest/package_path.h"
#include "launcher/start_dir.h"
#include "process/child.h"
#include "process/limits.h"

namespace kbo::launcher {

namespace {

// The prepare run of the active version's launcher; success when it ended with 0 or with
// k_exit_update_failed.
Status run_prepare_child(const Installation& installation, const InstanceLock& lock, const Installed& active,
                         const platform::File& launcher) {
    KBO_TRY_ASSIGN(StartDir start_dir, create_start_dir(installation.root));
    const Args args = {platform::utf8_to_native(k_switch_prepare), platform::utf8_to_native(start_dir.token())};
    // The check writes state.json: it must never go on, or leave the installation
    // unlocked, once the run that started it has died.
    const RunTies ties{.shared_lock = &lock.file(), .image = &launcher, .parent_death = ParentDeath::ChildEnds};
    auto started = start_hidden(version_dir(installation, active) / k_launcher_exe, args, {}, ties);
    if (!started.ok()) return std::move(started).error().context(k_launcher_start_failed);
    KBO_TRY_ASSIGN(const uint32_t code, wait_exit(*started, k_prepare_run_limit));
    if (code != k_exit_ok && code != k_exit_update_failed) return Error::msg(k_prepare_aborted, {render_code(code)});
    return ok();
}

Result<State> reload(const Installation& installation, const State& state_at_start) {
    KBO_TRY_ASSIGN(State state, load_state(installation));
    KBO_TRY(check_not_older(state_at_start.highest, state.highest));
    return state;
}

}  // namespace

Result<State> run_update_hand_off(const Installation& installation, const InstanceLock& lock,
                                  const State& state_at_start, const std::optional<ActiveCopy>& verified_active,
                                  const platform::File& active_launcher) {
    if (verified_active) {
        auto prepared = run_prepare_child(installation, lock, verified_active->installed, active_launcher);
        if (prepared.ok()) return reload(installation, state_at_start);
        log_line(installation.root, fill(k_log_update_taken_over, {prepared.error().render()}));
    }
    KBO_TRY_ASSIGN(State state, reload(installation, state_at_start));
    auto updated = run_update(installation, state, verified_active ? &*verified_active : nullptr);
    if (!updated.ok()) log_line(installation.root, fill(k_log_update_not_taken, {updated.error().render()}));
    return reload(installation, state_at_start);
}

void prune_after_start(const Installation& installation, const State& new_state) {
    auto pruned = prune_versions(installation, new_state);
    if (!pruned.ok()) log_line(installation.root, fill(k_log_prune_failed, {pruned.error().render()}));
}

}  // namespace kbo::launcher
