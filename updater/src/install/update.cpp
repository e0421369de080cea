#include "install/update.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "files/byte_source.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "install/verify.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "transport/feed_layout.h"

namespace kbo {

namespace {

namespace fs = std::filesystem;

// A file on disk expected to hold some content: a version folder (the active copy's or
// the staging folder) and an entry's package path below it.
struct LocalCopy {
    const fs::path* folder;
    std::string_view path;
};

// Digest -> local copy. Digests and paths are views into the manifests' entries, which
// outlive the staging, so an entry costs one node and no copy of its texts however many
// entries a release has.
using LocalCopyIndex = std::map<std::string_view, LocalCopy>;

LocalCopyIndex index_of(const ActiveCopy* active, const fs::path& active_folder) {
    LocalCopyIndex index;
    if (active == nullptr) return index;
    for (const Entry& entry : active->manifest.manifest.files)
        index.insert_or_assign(entry.sha256, LocalCopy{&active_folder, entry.path});
    return index;
}

Status copy_local(const fs::path& source, platform::File& target, const Entry& entry) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(source));
    FileSource reader(std::move(file));
    return stream_verified(reader, target, entry);
}

Status stage_entry(FeedTransport& transport, const fs::path& staging, const Entry& entry, LocalCopyIndex& index) {
    const fs::path target = staging / entry.path;
    KBO_TRY(platform::create_dirs(target.parent_path()));
    const auto mode = is_release_executable(entry.path) ? platform::FileMode::Executable : platform::FileMode::Data;
    KBO_TRY_ASSIGN(platform::File file, platform::create_new(target, mode));
    // A local copy that is missing or no longer matches is no error: the object is
    // downloaded instead, and stream_verified proves either source.
    bool copied = false;
    if (const auto local = index.find(entry.sha256); local != index.end())
        copied = copy_local(*local->second.folder / local->second.path, file, entry).ok();
    if (!copied) {
        KBO_TRY(file.truncate_to_start());
        KBO_TRY_ASSIGN(BodyReader body, fetch_object(transport, entry));
        KBO_TRY(stream_verified(body, file, entry));
    }
    KBO_TRY(file.sync());
    index.insert_or_assign(entry.sha256, LocalCopy{&staging, entry.path});
    return file.close();
}

// Everything between creating the staging folder and the copy in its final place.
Status build_copy(const Installation& installation, FeedTransport& transport, const VerifiedManifest& release,
                  const ActiveCopy* active, const TimeSource& now, const fs::path& staging, const fs::path& final_dir) {
    const fs::path active_folder = active == nullptr ? fs::path() : version_dir(installation, active->installed);
    LocalCopyIndex index = index_of(active, active_folder);
    for (const Entry& entry : release.manifest.files) KBO_TRY(stage_entry(transport, staging, entry, index));
    // A long download may outlast the manifest's validity.
    KBO_TRY_ASSIGN(const uint64_t seconds, current_time(now));
    KBO_TRY(check_time_window(release.manifest, seconds));
    KBO_TRY(write_atomic(staging / k_manifest_file, release.manifest_bytes));
    KBO_TRY(write_atomic(staging / k_signature_file, release.signature));
    return platform::rename_replace(staging, final_dir);
}

}  // namespace

Result<Installed> stage_version(const Installation& installation, FeedTransport& transport,
                                const VerifiedManifest& release, const ActiveCopy* active, const TimeSource& now) {
    KBO_TRY_ASSIGN(std::string nonce, random_hex());
    const fs::path staging = versions_dir(installation) / (std::string(k_staging_prefix) + nonce);
    KBO_TRY(platform::create_dir(staging));
    Installed copy{release.id, std::move(nonce)};
    const fs::path final_dir = version_dir(installation, copy);
    if (Status built = build_copy(installation, transport, release, active, now, staging, final_dir); !built.ok()) {
        (void)platform::remove_tree(staging);
        return std::move(built).error();
    }
    // The rename must survive a power cut before the copy is recorded; a copy whose
    // place is not durable is not handed out.
    if (Status synced = platform::sync_dir(versions_dir(installation)); !synced.ok()) {
        (void)platform::remove_tree(final_dir);
        return std::move(synced).error();
    }
    return copy;
}

Status run_update(const Installation& installation, State& state, const ActiveCopy* active,
                  const UpdateOptions& options) {
    // The transport and the fetched release are locals, so they are gone on every
    // return path, and a local update server stops with them.
    KBO_TRY_ASSIGN(FeedTransport transport, open_feed(installation.root, installation.settings.feed, options.transport));
    KBO_TRY_ASSIGN(const VerifiedManifest release,
                   fetch_manifest(transport, installation.key, installation.settings.channel));
    KBO_TRY_ASSIGN(const uint64_t seconds, current_time(options.now));
    KBO_TRY(check_time_window(release.manifest, seconds));
    KBO_TRY(check_not_older(state.highest, release.id));

    // Changes go to a copy first, so that a failed save leaves `state` as state.json is.
    if (release.id != state.highest) {
        State raised = state;
        raised.highest = release.id;
        raised.rejected = false;
        raised.pending.reset();
        KBO_TRY(save_state(installation, raised));
        state = std::move(raised);
    }
    if (state.rejected) return ok();
    if (active != nullptr && active->installed.id == release.id) return ok();
    if (state.pending && verify_version(installation, *state.pending, CheckTime::Apply, options.now).ok()) return ok();

    KBO_TRY_ASSIGN(Installed staged, stage_version(installation, transport, release, active, options.now));
    State recorded = state;
    recorded.pending = std::move(staged);
    KBO_TRY(save_state(installation, recorded));
    state = std::move(recorded);
    return ok();
}

Status prune_versions(const Installation& installation, const State& state) {
    std::vector<std::string> keep;
    for (const auto* record : {&state.previous, &state.pending, &state.active}) {
        if (*record) keep.push_back(ascii_lower(version_dir_name(**record)));
    }
    const fs::path versions = versions_dir(installation);
    KBO_TRY_ASSIGN(const std::vector<platform::NativeString> names, platform::list_dir(versions));
    for (const platform::NativeString& native : names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (!name) continue;
        // Both sides are folded: a recorded nonce may be written in upper case.
        if (std::find(keep.begin(), keep.end(), ascii_lower(*name)) != keep.end()) continue;
        const size_t dash = name->find('-');
        if (dash == std::string::npos) continue;
        const std::string nonce = name->substr(dash + 1);
        if (!is_any_hex(nonce, k_nonce_hex_digits)) continue;
        const fs::path folder = versions / native;
        Result<VerifiedManifest> manifest = read_version_manifest(installation, folder);
        if (!manifest.ok()) continue;
        const Installed candidate{manifest->id, nonce};
        if (version_dir_name(candidate) != *name) continue;
        if (!verify_version(installation, candidate, CheckTime::Skip).ok()) continue;
        (void)platform::remove_tree(folder);
    }
    return ok();
}

}  // namespace kbo
