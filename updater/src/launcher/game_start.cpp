#include "launcher/game_start.h"

#include "common/text.h"
#include "files/safe_files.h"
#include "launcher/exit_codes.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "launcher/start_dir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "process/child.h"
#include "transport/feed_url.h"
#include "transport/url.h"

namespace kbo::launcher {

namespace {

using platform::NativeString;

EnvChange set_var(std::string_view name, const std::string& value) {
    return EnvChange::set(name, platform::utf8_to_native(value));
}

// The game server's address and friends for a remote feed: the feed's own host and port with the path
// /game, switched to the secure WebSocket scheme. Plain loopback feeds give nothing.
Status add_remote_server(const std::string& feed_text, std::vector<EnvChange>& changes) {
    KBO_TRY_ASSIGN(const Url base, parse_feed_url(feed_text));
    KBO_TRY_ASSIGN(Url address, Url::parse("/game", &base));
    if (address.scheme() != "https") return ok();
    if (!address.set_protocol("wss")) return Error::msg(k_invalid_game_address);
    changes.push_back(set_var(k_env_server, address.href()));
    changes.push_back(set_var(k_env_remote_only, "1"));
    changes.push_back(EnvChange::remove(k_env_dev_data));
    return ok();
}

// The smoke test's output folder, its own test data folder and a local server address,
// each only when the launcher's environment does not already provide it.
Status add_smoke_values(const fs::path& root, std::vector<EnvChange>& changes) {
    KBO_TRY_ASSIGN(const fs::path cwd, platform::current_dir());
    KBO_TRY(ensure_dir(cwd / "output"));
    if (!platform::get_env(k_env_dev_data)) {
        KBO_TRY(ensure_dir(root / "smoke-data"));
        KBO_TRY_ASSIGN(const std::string name, random_hex());
        changes.push_back(EnvChange::set(k_env_dev_data, (root / "smoke-data" / name).native()));
    }
    if (!platform::get_env(k_env_server)) {
        KBO_TRY_ASSIGN(const uint16_t port, platform::probe_free_loopback_port());
        changes.push_back(set_var(k_env_server, "ws://127.0.0.1:" + std::to_string(port) + "/game"));
    }
    return ok();
}

}  // namespace

Result<uint32_t> start_game(const GameStartInput& input, const fs::path& start_dir, const Args& game_args,
                            std::chrono::milliseconds ready_limit) {
    const fs::path ready_path = start_dir / k_ready_file;
    if (!ready_path.is_absolute()) return Error::msg(k_invalid_ready_path);
    KBO_TRY_ASSIGN(const bool ready_exists, platform::exists(ready_path));
    if (ready_exists) return Error::msg(k_invalid_ready_path);

    const bool smoke = has_switch(game_args, k_switch_smoke);
    std::vector<EnvChange> changes;
    changes.push_back(EnvChange::set(k_env_ready, ready_path.native()));
    if (!smoke && input.feed_url) KBO_TRY(add_remote_server(*input.feed_url, changes));
    if (smoke) KBO_TRY(add_smoke_values(input.root, changes));

    log_line(input.root, fill(k_log_play_starts, {std::to_string(input.version)}));
    auto started = start_hidden(input.version_dir / "kelto-brimle-oskavane.exe", game_args, changes);
    if (!started.ok()) return std::move(started).error().context(k_game_start_failed);
    Child child = std::move(started).value();

    KBO_TRY_ASSIGN(const bool confirmed, wait_ready(child, ready_path, ready_limit));
    KBO_TRY_ASSIGN(const uint32_t code, wait_child(child));
    if (confirmed) return code;

    log_line(input.root, fill(k_log_ended_unconnected, {render_code(code)}));
    if (code != 0) return k_exit_not_confirmed;
    // A readiness file that never held exactly "ready" spoils a clean exit.
    KBO_TRY_ASSIGN(const bool left_file, platform::exists(ready_path));
    return (left_file || smoke) ? k_exit_not_confirmed : k_exit_ok;
}

}  // namespace kbo::launcher
