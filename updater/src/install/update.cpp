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

bool is_plain_file(const fs::path& path) {
    const Result<platform::EntryKind> kind = platform::link_kind(path);
    return kind.ok() && *kind == platform::EntryKind::RegularFile;
}

// A download in progress lives under a name of its digest in the staging folder's top
// level, where no package path can be (no piece of one begins with a dot); only once
// it is complete and verified does it move to its package path. So a kept partial
// object is always a prefix of the object it is named after, never a file that merely
// sits at the same path.
fs::path partial_path(const fs::path& staging, const Entry& entry) {
    return staging / (std::string(k_partial_prefix) + entry.sha256);
}

// Tells whether a read of the wrapped source failed: a cut download keeps its bytes,
// wrong content does not.
class WatchedSource final : public ByteSource {
public:
    explicit WatchedSource(ByteSource& inner) : m_inner(inner) {}
    Result<size_t> read(std::span<unsigned char> buffer) override {
        auto n = m_inner.read(buffer);
        if (!n.ok()) m_failed = true;
        return n;
    }
    bool failed() const { return m_failed; }

private:
    ByteSource& m_inner;
    bool m_failed = false;
};

// Fetches the object of `entry` into its partial file, taking up the bytes a cut
// download left there: they are hashed again first, the rest is asked for with a
// range, and a server that sends the whole object instead starts it over. Only a
// complete object whose digest matches moves to `target`. A cut download keeps its
// bytes (flushed) for the next check; wrong content removes them.
Status download_entry(FeedTransport& transport, const fs::path& staging, const Entry& entry, const fs::path& target,
                      platform::FileMode mode) {
    const fs::path partial = partial_path(staging, entry);
    platform::Sha256 hash;
    uint64_t have = 0;
    platform::File file;
    if (is_plain_file(partial)) {
        KBO_TRY_ASSIGN(file, platform::open_or_create_rw(partial));
        KBO_TRY_ASSIGN(const uint64_t size, file.size());
        Result<uint64_t> prefix = size <= entry.size ? hash_to_end(file, hash, entry.size) : Result<uint64_t>(uint64_t{0});
        if (prefix.ok() && size <= entry.size) have = *prefix;
        // A prefix that cannot be read whole, is longer than the object, or is the whole
        // object with the wrong digest is of no use.
        bool restart = !prefix.ok() || size > entry.size || have != size;
        if (!restart && have == entry.size) {
            if (hex_lower(hash.finish()) == entry.sha256) {
                KBO_TRY(file.sync());
                KBO_TRY(file.close());
                return platform::rename_replace(partial, target);
            }
            restart = true;
        }
        if (restart) {
            KBO_TRY(file.truncate_to_start());
            hash = platform::Sha256();
            have = 0;
        }
    } else {
        KBO_TRY_ASSIGN(file, platform::create_new(partial, mode));
    }

    // Bytes of a cut download stay for the next check (flushed); an empty file is of no use.
    const auto keep_what_arrived = [&file, &partial] {
        const Result<uint64_t> size = file.size();
        (void)file.sync();
        (void)file.close();
        if (!size.ok() || *size == 0) (void)platform::remove_file(partial);
    };
    Result<BodyReader> fetched = fetch_object(transport, entry, have);
    if (!fetched.ok()) {
        keep_what_arrived();
        return std::move(fetched).error();
    }
    BodyReader body = std::move(fetched).value();
    if (body.start() != have) {
        KBO_TRY(file.truncate_to_start());
        hash = platform::Sha256();
        have = 0;
    }
    WatchedSource source(body);
    if (Status streamed = stream_verified_rest(source, file, entry, std::move(hash), have); !streamed.ok()) {
        if (source.failed()) {
            keep_what_arrived();
        } else {
            (void)file.close();
            (void)platform::remove_file(partial);
        }
        return std::move(streamed).error();
    }
    KBO_TRY(file.sync());
    KBO_TRY(file.close());
    return platform::rename_replace(partial, target);
}

Status stage_entry(FeedTransport& transport, const fs::path& staging, const Entry& entry, LocalCopyIndex& index) {
    const fs::path target = staging / entry.path;
    KBO_TRY(platform::create_dirs(target.parent_path()));
    const auto mode = is_release_executable(entry.path) ? platform::FileMode::Executable : platform::FileMode::Data;
    // A file kept from an earlier check counts only once its content verifies again;
    // one that does not is fetched again.
    if (is_plain_file(target)) {
        if (verify_file(target, entry).ok()) {
            KBO_TRY_ASSIGN(platform::File kept, platform::open_or_create_rw(target));
            KBO_TRY(kept.sync());
            KBO_TRY(kept.close());
            index.insert_or_assign(entry.sha256, LocalCopy{&staging, entry.path});
            return ok();
        }
        KBO_TRY(platform::remove_file(target));
    }
    // A local copy that is missing or no longer matches is no error: the object is
    // downloaded instead, and stream_verified proves either source.
    if (const auto local = index.find(entry.sha256); local != index.end()) {
        KBO_TRY_ASSIGN(platform::File file, platform::create_new(target, mode));
        if (copy_local(*local->second.folder / local->second.path, file, entry).ok()) {
            KBO_TRY(file.sync());
            KBO_TRY(file.close());
            index.insert_or_assign(entry.sha256, LocalCopy{&staging, entry.path});
            return ok();
        }
        (void)file.close();
        KBO_TRY(platform::remove_file(target));
    }
    KBO_TRY(download_entry(transport, staging, entry, target, mode));
    index.insert_or_assign(entry.sha256, LocalCopy{&staging, entry.path});
    return ok();
}

// The staging folder a failed or killed check left, if any: it is taken up by the next
// staging. Every further one is removed, so at most one is ever kept.
std::optional<fs::path> take_kept_staging(const fs::path& versions) {
    Result<std::vector<platform::NativeString>> names = platform::list_dir(versions);
    if (!names.ok()) return std::nullopt;
    std::optional<fs::path> kept;
    for (const platform::NativeString& native : *names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (!name || name->rfind(k_staging_prefix, 0) != 0) continue;
        const fs::path folder = versions / native;
        const Result<platform::EntryKind> kind = platform::link_kind(folder);
        if (!kind.ok() || *kind != platform::EntryKind::Directory) continue;
        if (!kept) {
            kept = folder;
        } else {
            (void)platform::remove_tree(folder);
        }
    }
    return kept;
}

// Moves what a kept staging holds for this release into the new staging folder: the
// files at the release's package paths and the partial objects of its digests, each
// to be verified before it counts. The rest of the kept folder is removed.
void take_up(const fs::path& kept, const fs::path& staging, const VerifiedManifest& release) {
    for (const Entry& entry : release.manifest.files) {
        const fs::path from = kept / entry.path;
        if (is_plain_file(from)) {
            const fs::path to = staging / entry.path;
            if (platform::create_dirs(to.parent_path()).ok()) (void)platform::rename_replace(from, to);
        }
        const fs::path partial = partial_path(kept, entry);
        if (is_plain_file(partial)) (void)platform::rename_replace(partial, partial_path(staging, entry));
    }
    (void)platform::remove_tree(kept);
}

// Partial objects that no entry took up are no part of the copy.
Status remove_partials(const fs::path& staging) {
    KBO_TRY_ASSIGN(const std::vector<platform::NativeString> names, platform::list_dir(staging));
    for (const platform::NativeString& native : names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (name && name->rfind(k_partial_prefix, 0) == 0) KBO_TRY(platform::remove_file(staging / native));
    }
    return ok();
}

// Flushes the entries of every folder of the staging tree, the deepest first and the
// staging folder last. A flushed file survives a power cut only with the name that leads
// to it, which lives in its folder; the copy is moved into place and recorded only once
// every one of those names is on the disk.
Status sync_staged_folders(const fs::path& staging, const std::vector<Entry>& files) {
    std::vector<std::string> folders;
    for (const Entry& entry : files) {
        for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
            folders.push_back(entry.path.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : folders) KBO_TRY(platform::sync_dir(staging / folder));
    return platform::sync_dir(staging);
}

// Everything between creating the staging folder and the copy in its final place.
Status build_copy(const Installation& installation, FeedTransport& transport, const VerifiedManifest& release,
                  const ActiveCopy* active, const TimeSource& now, const fs::path& staging, const fs::path& final_dir) {
    const fs::path active_folder = active == nullptr ? fs::path() : version_dir(installation, active->installed);
    LocalCopyIndex index = index_of(active, active_folder);
    for (const Entry& entry : release.manifest.files) KBO_TRY(stage_entry(transport, staging, entry, index));
    KBO_TRY(remove_partials(staging));
    // A long download may outlast the manifest's validity.
    KBO_TRY_ASSIGN(const uint64_t seconds, current_time(now));
    KBO_TRY(check_time_window(release.manifest, seconds));
    KBO_TRY(write_atomic(staging / k_manifest_file, release.manifest_bytes));
    KBO_TRY(write_atomic(staging / k_signature_file, release.signature));
    KBO_TRY(sync_staged_folders(staging, release.manifest.files));
    return platform::rename_replace(staging, final_dir);
}

}  // namespace

Result<Installed> stage_version(const Installation& installation, FeedTransport& transport,
                                const VerifiedManifest& release, const ActiveCopy* active, const TimeSource& now) {
    KBO_TRY_ASSIGN(std::string nonce, random_hex());
    const fs::path staging = versions_dir(installation) / (std::string(k_staging_prefix) + nonce);
    const std::optional<fs::path> kept = take_kept_staging(versions_dir(installation));
    KBO_TRY(platform::create_dir(staging));
    if (kept) take_up(*kept, staging, release);
    Installed copy{release.id, std::move(nonce)};
    const fs::path final_dir = version_dir(installation, copy);
    // A failed staging is kept with what it verified, for the next check to take up.
    KBO_TRY(build_copy(installation, transport, release, active, now, staging, final_dir));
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
