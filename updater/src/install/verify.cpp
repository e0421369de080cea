#include "install/verify.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/text.h"
#include "files/hashing.h"
#include "files/open_folders.h"
#include "files/safe_files.h"
#include "files/scan.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"

namespace kbo {

namespace {

constexpr std::array<std::string_view, 6> k_version_entries = {
    k_manifest_file, k_signature_file, k_assets_dir, k_launcher_exe, k_client_exe, k_server_exe};

// Exactly the six names, each once, compared byte for byte: a name that differs only
// in case would open the expected file on a case-insensitive file system, yet is a
// different entry.
Status check_top_level(const std::filesystem::path& folder) {
    KBO_TRY_ASSIGN(const std::vector<platform::NativeString> names, platform::list_dir(folder));
    std::array<bool, k_version_entries.size()> seen{};
    for (const auto& native : names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (!name) return Error::msg(k_unexpected_version_entry);
        const auto it = std::find(k_version_entries.begin(), k_version_entries.end(), *name);
        if (it == k_version_entries.end()) return Error::msg(k_unexpected_version_entry);
        bool& met = seen[static_cast<size_t>(it - k_version_entries.begin())];
        if (met) return Error::msg(k_unexpected_version_entry);
        met = true;
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool met) { return met; })) return Error::msg(k_version_incomplete);
    return ok();
}

}  // namespace

Result<VerifiedManifest> read_version_manifest(const Installation& installation, const std::filesystem::path& folder) {
    // A version is verified and then started by path: nobody else may be able to change
    // a folder on that path in between.
    KBO_TRY(check_private_dir(versions_dir(installation)));
    KBO_TRY(check_private_dir(folder));
    KBO_TRY_ASSIGN(std::string manifest_bytes, read_file_limited(folder / k_manifest_file, k_max_manifest_bytes));
    KBO_TRY_ASSIGN(std::string signature, read_file_limited(folder / k_signature_file, k_max_signature_bytes));
    return verify_manifest(std::move(manifest_bytes), std::move(signature), installation.key,
                           installation.settings.channel);
}

Result<VerifiedManifest> load_local_manifest(const Installation& installation, const Installed& installed) {
    KBO_TRY_ASSIGN(VerifiedManifest verified, read_version_manifest(installation, version_dir(installation, installed)));
    if (verified.id != installed.id) return Error::msg(k_wrong_local_manifest);
    return verified;
}

Result<VerifiedManifest> verify_version(const Installation& installation, const Installed& installed,
                                        CheckTime check_time, const TimeSource& now) {
    KBO_TRY_ASSIGN(VerifiedManifest verified, load_local_manifest(installation, installed));
    if (check_time == CheckTime::Apply) {
        KBO_TRY_ASSIGN(const uint64_t seconds, current_time(now));
        KBO_TRY(check_time_window(verified.manifest, seconds));
    }
    const std::filesystem::path folder = version_dir(installation, installed);
    KBO_TRY(check_top_level(folder));
    const ManifestFiles& files = verified.manifest.files;
    // Each file found is looked up among the game-data entries instead of being kept:
    // positions sorted by path, and whether the scan found each entry.
    std::vector<uint32_t> game_data;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].path.starts_with(k_assets_prefix)) game_data.push_back(static_cast<uint32_t>(i));
    }
    std::sort(game_data.begin(), game_data.end(), [&files](uint32_t a, uint32_t b) { return files[a].path < files[b].path; });
    std::vector<bool> found(files.size());
    size_t scanned = 0;
    KBO_TRY(visit_assets(folder / k_assets_dir, k_assets_dir, check_package_path, FolderCheck::Private,
                         [&](std::string_view path) {
                             ++scanned;
                             const auto at = std::lower_bound(game_data.begin(), game_data.end(), path,
                                                              [&files](uint32_t i, std::string_view p) { return files[i].path < p; });
                             if (at != game_data.end() && files[*at].path == path) found[*at] = true;
                             return ok();
                         }));
    // The manifest always lists the three executables besides the game data.
    if (scanned + k_release_executables.size() != files.size()) return Error::msg(k_game_files_mismatch);
    auto root = platform::Dir::open(folder);
    if (!root.ok()) return std::move(root).error().context(fill(k_folder_missing, {display_path(folder)}));
    // Entries in manifest order mostly share their folders with the entry before them:
    // a file then costs one open relative to its open folder and no walk along its path.
    OpenFolders folders(*root);
    ChunkBuffer buffer;
    for (size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        if (entry.path.starts_with(k_assets_prefix) && !found[i]) return Error::msg(k_game_file_missing, {entry.path});
        const std::filesystem::path on_disk = folder / entry.path;
        auto holder = folders.folder_of(entry.path);
        // A folder on the way that is gone or became a link leaves the file missing.
        if (!holder.ok()) return std::move(holder).error().context(fill(k_file_missing, {display_path(on_disk)}));
        KBO_TRY_ASSIGN(CheckedFile file, open_checked_in(**holder, platform::utf8_to_native(last_piece(entry.path)), on_disk));
        KBO_TRY(verify_opened(file, entry, buffer));
    }
    return verified;
}

bool find_verified_copy(const Installation& installation, const State& state, const ReleaseId& release,
                        const TimeSource& now) {
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record && (*record)->id == release &&
            verify_version(installation, **record, CheckTime::Apply, now).ok())
            return true;
    }
    return false;
}

}  // namespace kbo
