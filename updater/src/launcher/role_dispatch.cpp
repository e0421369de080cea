#include "launcher/role_dispatch.h"

#include "launcher/exit_codes.h"
#include "launcher/installed_launcher.h"
#include "launcher/report.h"
#include "launcher/version_launcher.h"
#include "platform/env.h"

namespace kbo::launcher {

uint32_t run_launcher(const Args& args) {
    auto exe = platform::executable_path();
    if (!exe.ok()) return k_exit_error;
    const auto exe_dir = parent_of(*exe);
    if (!exe_dir) return k_exit_error;

    const auto root = find_installation_root(*exe_dir);
    const auto dist = detect_development_layout(*exe_dir);
    if (!root) {
        const fs::path base_dir = dist ? *dist : *exe_dir;
        auto code = run_starter(base_dir, args);
        return code.ok() ? *code : report_error(Reporter::InstalledLauncher, base_dir, code.error(), args);
    }

    auto role = select_role(*root, args);
    if (!role.ok()) return report_error(Reporter::VersionLauncher, *root, role.error(), args);
    const Result<uint32_t> code = std::visit(
        [&](const auto& r) -> Result<uint32_t> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Forward>) return run_forward(r.root, args);
            else if constexpr (std::is_same_v<R, Prepare>) return run_prepare(r.root, r.token, *exe_dir);
            else if constexpr (std::is_same_v<R, Play>) return run_play(r.root, r.token, *exe_dir, r.game_args);
            else return Error::msg("unreachable role");
        },
        *role);
    return code.ok() ? *code : report_error(Reporter::VersionLauncher, *root, code.error(), args);
}

}  // namespace kbo::launcher
