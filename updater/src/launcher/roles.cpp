#include "launcher/roles.h"

#include "install/settings.h"
#include "install/state.h"
#include "launcher/messages.h"
#include "manifest/package_path.h"
#include "platform/fs.h"

namespace kbo::launcher {

namespace {
// The build tool's release output folder and the updater package's build manifest.
constexpr std::string_view k_build_dir = "build";
constexpr std::string_view k_release_dir = "release";
constexpr std::string_view k_build_manifest = "CMakeLists.txt";
// The project's own installation in the development layout.
constexpr std::string_view k_dist_dir = "dist";

bool is_hex_token(const platform::NativeString& token) {
    if (token.size() != 32) return false;
    for (auto c : token) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool absent(const fs::path& path) {
    auto present = platform::exists(path);
    return present.ok() && !*present;
}
}  // namespace

std::optional<fs::path> parent_of(const fs::path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

std::optional<fs::path> find_installation_root(const fs::path& exe_dir) {
    const auto versions = parent_of(exe_dir);
    if (!versions || versions->filename() != k_versions_dir) return std::nullopt;
    const auto root = parent_of(*versions);
    if (!root) return std::nullopt;
    if (!platform::is_file_following_links(*root / k_settings_file)) return std::nullopt;
    return root;
}

std::optional<fs::path> detect_development_layout(const fs::path& exe_dir) {
    const auto build = parent_of(exe_dir);
    if (exe_dir.filename() != k_release_dir || !build || build->filename() != k_build_dir) return std::nullopt;
    if (!absent(exe_dir / k_settings_file) || !absent(exe_dir / k_state_file)) return std::nullopt;
    const auto project = parent_of(*build);
    if (!project) return std::nullopt;
    for (const fs::path& required : {*project / "tools" / "Release.ps1", *project / "updater" / k_build_manifest,
                                     *project / k_dist_dir / k_settings_file, *project / k_dist_dir / k_launcher_exe}) {
        if (!platform::is_file_following_links(required)) return std::nullopt;
    }
    return *project / k_dist_dir;
}

bool is_switch(const platform::NativeString& arg, std::string_view name) {
    return arg == platform::utf8_to_native(name);
}

bool has_switch(const Args& args, std::string_view name) {
    for (const auto& arg : args) {
        if (is_switch(arg, name)) return true;
    }
    return false;
}

Result<LaunchRole> select_role(const fs::path& root, const Args& args) {
    if (args.empty()) return LaunchRole(Forward{root});
    const bool play = is_switch(args[0], k_switch_play);
    if (!play && !is_switch(args[0], k_switch_prepare)) return LaunchRole(Forward{root});
    if (args.size() < 2 || !platform::native_to_utf8(args[1])) return Error::msg(k_token_missing);
    if (!is_hex_token(args[1])) return Error::msg(k_token_invalid);
    std::string token = *platform::native_to_utf8(args[1]);
    if (!play) return LaunchRole(Prepare{root, std::move(token)});
    return LaunchRole(Play{root, std::move(token), Args(args.begin() + 2, args.end())});
}

}  // namespace kbo::launcher
