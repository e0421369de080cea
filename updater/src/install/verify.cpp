#include "install/verify.h"

#include <algorithm>
#include <array>
#include <optional>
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
    KBO_TRY_ASSIGN(std::string manifest_bytes,
                   read_file_limited(folder / k_manifest_file, k_max_manifest_bytes, FileCheck::Private));
    KBO_TRY_ASSIGN(std::string signature,
                   read_file_limited(folder / k_signature_file, k_max_signature_bytes, FileCheck::Private));
    return verify_manifest(std::move(manifest_bytes), std::move(signature), installation.key,
                           installation.settings.channel);
}

Result<VerifiedManifest> load_local_manifest(const Installation& installation, const Installed& installed) {
    KBO_TRY_ASSIGN(VerifiedManifest verified, read_version_manifest(installation, version_dir(installation, installed)));
    if (verified.id != installed.id) return Error::msg(k_wrong_local_manifest);
    return verified;
}

namespace {

// Whether `identity` can stand for the file's content in a later check of this run: its
// last change lies at least a whole second before `began`, the clock's whole seconds
// when this check began, so that any later change, which file systems stamp in steps of
// at most a second, gets a later change time. Otherwise the change time is kept as 0,
// which no file matches; a system that keeps no change time reports 0 itself.
platform::FileIdentity as_seen(platform::FileIdentity identity, std::optional<uint64_t> began) {
    constexpr int64_t k_ns_per_second = 1'000'000'000;
    const bool settled = began && identity.changed_ns > 0 &&
                         static_cast<uint64_t>(identity.changed_ns / k_ns_per_second) + 2 <= *began;
    if (!settled) identity.changed_ns = 0;
    return identity;
}

bool unchanged(const platform::FileIdentity& seen, const Result<platform::FileInfo>& now) {
    return seen.changed_ns != 0 && now.ok() && now->kind == platform::EntryKind::RegularFile && now->identity == seen &&
           !now->others_can_write;
}

// A file of the version folder read as read_file_limited reads it, with its identity.
Result<std::string> read_in(const platform::Dir& folder, std::string_view name, const std::filesystem::path& path,
                            uint64_t limit, platform::FileIdentity& identity) {
    KBO_TRY_ASSIGN(CheckedFile file,
                   open_checked_in(folder, platform::utf8_to_native(name), path / name, FileCheck::Private));
    identity = file.info.identity;
    return read_limited(std::move(file.file), limit);
}

// The steps of verify_version. The manifest is read into `fresh` unless `earlier` is
// this copy with its manifest files unchanged; then earlier's manifest and what earlier
// saw of each file are used.
Status check_copy(const Installation& installation, const Installed& installed, CheckTime check_time,
                  const TimeSource& now, const ProvedCopy* earlier, CopyIdentity* seen,
                  std::optional<VerifiedManifest>& fresh, platform::File* launcher) {
    std::optional<uint64_t> began;
    if (seen != nullptr) {
        if (const Result<uint64_t> t = now(); t.ok()) began = *t;
    }
    // A version is verified and then started by path: nobody else may be able to change
    // a folder on that path in between.
    const std::filesystem::path folder = version_dir(installation, installed);
    KBO_TRY(check_private_dir(versions_dir(installation)));
    KBO_TRY(check_private_dir(folder));
    auto root = platform::Dir::open(folder);
    if (!root.ok()) return std::move(root).error().context(fill(k_folder_missing, {display_path(folder)}));

    const ProvedCopy* same = earlier != nullptr && earlier->installed == installed ? earlier : nullptr;
    const bool manifest_unchanged =
        same != nullptr && unchanged(same->seen.manifest, root->info_of(platform::utf8_to_native(k_manifest_file))) &&
        unchanged(same->seen.signature, root->info_of(platform::utf8_to_native(k_signature_file)));
    const bool reuse_manifest = manifest_unchanged && same->manifest != nullptr;
    if (!reuse_manifest) {
        platform::FileIdentity manifest_id, signature_id;
        KBO_TRY_ASSIGN(std::string manifest_bytes, read_in(*root, k_manifest_file, folder, k_max_manifest_bytes, manifest_id));
        KBO_TRY_ASSIGN(std::string signature, read_in(*root, k_signature_file, folder, k_max_signature_bytes, signature_id));
        KBO_TRY_ASSIGN(VerifiedManifest verified, verify_manifest(std::move(manifest_bytes), std::move(signature),
                                                                  installation.key, installation.settings.channel));
        if (verified.id != installed.id) return Error::msg(k_wrong_local_manifest);
        fresh.emplace(std::move(verified));
        if (seen != nullptr) {
            seen->manifest = as_seen(manifest_id, began);
            seen->signature = as_seen(signature_id, began);
        }
    }
    const VerifiedManifest& verified = reuse_manifest ? *same->manifest : *fresh;
    // What earlier saw of each file stands only for the files of the same manifest.
    const CopyIdentity* known = manifest_unchanged ? &same->seen : nullptr;

    if (check_time == CheckTime::Apply) {
        KBO_TRY_ASSIGN(const uint64_t seconds, current_time(now));
        KBO_TRY(check_time_window(verified.manifest, seconds));
    }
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
    // Entries in manifest order mostly share their folders with the entry before them:
    // a file then costs one open relative to its open folder and no walk along its path.
    OpenFolders folders(*root);
    ChunkBuffer buffer;
    if (seen != nullptr) seen->files.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        if (entry.path.starts_with(k_assets_prefix) && !found[i]) return Error::msg(k_game_file_missing, {entry.path});
        const std::filesystem::path on_disk = folder / entry.path;
        auto holder = folders.folder_of(entry.path);
        // A folder on the way that is gone or became a link leaves the file missing.
        if (!holder.ok()) return std::move(holder).error().context(fill(k_file_missing, {display_path(on_disk)}));
        const platform::NativeString name = platform::utf8_to_native(last_piece(entry.path));
        const bool kept = launcher != nullptr && entry.path == k_launcher_exe;
        // Unchanged since the earlier check proved its content: one look at its metadata
        // (the launcher to be started is opened, and its open file must be the one seen).
        if (known != nullptr && !kept && unchanged(known->files[i], (*holder)->info_of(name))) continue;
        // A file others may write could be rewritten between its check and its start.
        KBO_TRY_ASSIGN(CheckedFile file, open_checked_in(**holder, name, on_disk, FileCheck::Private));
        if (seen != nullptr) seen->files.push_back(as_seen(file.info.identity, began));
        if (!(known != nullptr && unchanged(known->files[i], file.info))) KBO_TRY(verify_opened(file, entry, buffer));
        if (kept) *launcher = std::move(file.file);
    }
    return ok();
}

}  // namespace

Result<VerifiedManifest> verify_version(const Installation& installation, const Installed& installed,
                                        CheckTime check_time, const TimeSource& now, CopyIdentity* seen,
                                        platform::File* launcher) {
    std::optional<VerifiedManifest> fresh;
    platform::File kept;
    KBO_TRY(check_copy(installation, installed, check_time, now, nullptr, seen, fresh, launcher ? &kept : nullptr));
    if (launcher != nullptr) *launcher = std::move(kept);
    return std::move(*fresh);
}

Status verify_again(const Installation& installation, const Installed& installed, CheckTime check_time,
                    const ProvedCopy* earlier, const TimeSource& now, platform::File* launcher) {
    std::optional<VerifiedManifest> fresh;
    platform::File kept;
    KBO_TRY(check_copy(installation, installed, check_time, now, earlier, nullptr, fresh, launcher ? &kept : nullptr));
    if (launcher != nullptr) *launcher = std::move(kept);
    return ok();
}

bool find_verified_copy(const Installation& installation, const State& state, const ReleaseId& release,
                        const TimeSource& now, const ProvedCopy* earlier) {
    for (const auto* record : {&state.pending, &state.active, &state.previous}) {
        if (*record && (*record)->id == release &&
            verify_again(installation, **record, CheckTime::Apply, earlier, now).ok())
            return true;
    }
    return false;
}

}  // namespace kbo
