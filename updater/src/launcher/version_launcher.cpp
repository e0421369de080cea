#include "launcher/version_launcher.h"

#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "launcher/exit_codes.h"
#include "launcher/game_start.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "launcher/start_dir.h"
#include "manifest/package_path.h"
#include "process/child.h"
#include "process/limits.h"

namespace kbo::launcher {

namespace {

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

Result<uint32_t> run_forward(const fs::path& root, const Args& args) {
    KBO_TRY_ASSIGN(Child child, start_hidden(root / k_launcher_exe, args, {}));
    return wait_child(child);
}

Result<uint32_t> run_prepare(const fs::path& root, const std::string& token, const fs::path& exe_dir) {
    KBO_TRY_ASSIGN(OwnVersion own, find_own_version(root, token, exe_dir));
    if (!own.state.active || *own.state.active != own.own) return Error::msg(k_outdated_launcher);
    log_line(root, fill(k_log_prepare_checks, {std::to_string(own.own.id.version)}));
    const ActiveCopy active{own.own, std::move(own.manifest)};
    auto updated = run_update(own.installation, own.state, &active);
    if (!updated.ok()) {
        log_line(root, fill(k_log_update_not_taken, {updated.error().render()}));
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
