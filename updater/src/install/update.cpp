#include "install/update.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "files/byte_source.h"
#include "files/hashing.h"
#include "files/open_folders.h"
#include "files/safe_files.h"
#include "install/chunked_fetch.h"
#include "install/verify.h"
#include "manifest/chunks.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "platform/os_error.h"
#include "transport/feed_layout.h"

namespace kbo {

namespace {

namespace fs = std::filesystem;

// The folder that holds the file at a package path below an open folder, reached one
// component at a time without following a link, and the file's own name in it.
struct Place {
    const platform::Dir* root;
    std::optional<platform::Dir> below;  // the file's folder, unless it is the root itself
    platform::NativeString name;
    const platform::Dir& folder() const { return below ? *below : *root; }
};

// Whether the folders on the way to a file are made where missing or must be there.
enum class Folders { Existing, Create };

// Every folder is opened relative to the one before it and refused when it is a link, so
// a folder swapped for a link while staging runs fails the step with the OS error instead
// of leading it elsewhere.
Result<Place> place_of(const platform::Dir& root, std::string_view path, Folders folders) {
    Place place{&root, std::nullopt, {}};
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        const platform::NativeString name = platform::utf8_to_native(path.substr(start, slash - start));
        const platform::Dir& at = place.folder();
        KBO_TRY_ASSIGN(platform::Dir next, folders == Folders::Create ? at.create_or_open_dir(name) : at.open_dir(name));
        place.below = std::move(next);
        start = slash + 1;
    }
    place.name = platform::utf8_to_native(path.substr(start));
    return place;
}

bool is_plain_file(const Place& place) {
    const Result<platform::EntryKind> kind = place.folder().kind_of(place.name);
    return kind.ok() && *kind == platform::EntryKind::RegularFile;
}

bool is_plain_file(const platform::Dir& folder, const platform::NativeString& name) {
    const Result<platform::EntryKind> kind = folder.kind_of(name);
    return kind.ok() && *kind == platform::EntryKind::RegularFile;
}

// Whether something is at `name`; an error other than "not found" counts as something,
// so that nothing is replaced on a guess.
bool is_taken(const platform::Dir& folder, const platform::NativeString& name) {
    const Result<platform::EntryKind> kind = folder.kind_of(name);
    return kind.ok() || !platform::is_not_found(kind.error());
}

// A file on disk expected to hold some content: an entry's package path in the active
// copy's folder (read by path, as every installed file is) or in the open staging folder.
struct LocalCopy {
    const fs::path* folder;
    const platform::Dir* staged;
    std::string_view path;
};

// Where an entry of the release can be copied from instead of fetched: the first entry
// before it with the same digest, which is staged already, or else an entry of the
// active copy with that digest. Both lists are positions into the manifests' entries,
// sorted by digest, so the lookup costs four bytes an entry and copies no text.
class LocalCopies {
public:
    LocalCopies(const ManifestFiles& release, const ActiveCopy* active, const fs::path& active_folder)
        : m_release(release), m_release_order(by_digest(release)), m_active_folder(active_folder) {
        if (active != nullptr) {
            m_active = &active->manifest.manifest.files;
            m_active_order = by_digest(*m_active);
        }
    }

    // The active copy's file at `path`, where an object of another digest may share parts
    // with what was there before.
    std::optional<fs::path> active_file(std::string_view path) const {
        if (m_active == nullptr) return std::nullopt;
        return m_active_folder / path;
    }

    // The copy for the entry at `position`, once every entry before it is staged.
    std::optional<LocalCopy> find(const platform::Dir& staging, size_t position) const {
        const std::string_view digest = m_release[position].sha256;
        if (const std::optional<uint32_t> first = first_with(m_release, m_release_order, digest); first && *first < position)
            return LocalCopy{nullptr, &staging, m_release[*first].path};
        if (m_active != nullptr) {
            if (const std::optional<uint32_t> found = first_with(*m_active, m_active_order, digest))
                return LocalCopy{&m_active_folder, nullptr, (*m_active)[*found].path};
        }
        return std::nullopt;
    }

private:
    // Positions ordered by digest, and by position among entries of the same digest.
    static std::vector<uint32_t> by_digest(const ManifestFiles& files) {
        std::vector<uint32_t> order(files.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(),
                         [&files](uint32_t a, uint32_t b) { return files[a].sha256 < files[b].sha256; });
        return order;
    }
    static std::optional<uint32_t> first_with(const ManifestFiles& files, const std::vector<uint32_t>& order,
                                              std::string_view digest) {
        const auto it = std::lower_bound(order.begin(), order.end(), digest, [&files](uint32_t at, std::string_view d) {
            return files[at].sha256 < d;
        });
        if (it == order.end() || files[*it].sha256 != digest) return std::nullopt;
        return *it;
    }

    const ManifestFiles& m_release;
    std::vector<uint32_t> m_release_order;
    const ManifestFiles* m_active = nullptr;
    std::vector<uint32_t> m_active_order;
    const fs::path& m_active_folder;
};

Status copy_local(const LocalCopy& local, platform::File& target, const Entry& entry) {
    platform::File file;
    if (local.staged != nullptr) {
        KBO_TRY_ASSIGN(const Place place, place_of(*local.staged, local.path, Folders::Existing));
        KBO_TRY_ASSIGN(file, place.folder().open_file(place.name));
    } else {
        KBO_TRY_ASSIGN(file, open_checked(*local.folder / local.path));
    }
    FileSource reader(std::move(file));
    return stream_verified(reader, target, entry);
}

// Whether the open file holds exactly the entry's content.
bool holds_content(platform::File& file, const Entry& entry) {
    const Result<uint64_t> size = file.size();
    if (!size.ok() || *size != entry.size) return false;
    platform::Sha256 hash;
    const Result<uint64_t> read = hash_to_end(file, hash, entry.size);
    return read.ok() && *read == entry.size && hex_lower(hash.finish()) == entry.sha256;
}

// A download in progress lives under a name of its digest in the staging folder's top
// level, where no package path can be (no piece of one begins with a dot); only once
// it is complete and verified does it move to its package path. So a kept partial
// object is always a prefix of the object it is named after, never a file that merely
// sits at the same path.
platform::NativeString partial_name(const Entry& entry) {
    return platform::utf8_to_native(fill("{}{}", {k_partial_prefix, entry.sha256}));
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

// Where an entry's file goes in the staging tree: its open folder and its name there.
struct Target {
    const platform::Dir& folder;
    platform::NativeString name;
};

// Fetches the object of `entry` into its partial file, taking up the bytes a cut
// download left there: they are hashed again first, the rest is asked for with a
// range, and a server that sends the whole object instead starts it over. Only a
// complete object whose digest matches moves to `target`, unflushed (see
// flush_staged_files). A cut download keeps its bytes (flushed) for the next check;
// wrong content removes them.
Status download_entry(FeedTransport& transport, const platform::Dir& staging, const Entry& entry, const Target& target,
                      platform::FileMode mode, const std::optional<fs::path>& reusable) {
    const platform::NativeString partial = partial_name(entry);
    const auto move_into_place = [&] { return staging.rename(partial, target.folder, target.name); };
    platform::Sha256 hash;
    uint64_t have = 0;
    platform::File file;
    if (is_plain_file(staging, partial)) {
        KBO_TRY_ASSIGN(file, staging.open_file(partial));
        KBO_TRY_ASSIGN(const uint64_t size, file.size());
        Result<uint64_t> prefix = size <= entry.size ? hash_to_end(file, hash, entry.size) : Result<uint64_t>(uint64_t{0});
        if (prefix.ok() && size <= entry.size) have = *prefix;
        // A prefix that cannot be read whole, is longer than the object, or is the whole
        // object with the wrong digest is of no use.
        bool restart = !prefix.ok() || size > entry.size || have != size;
        if (!restart && have == entry.size) {
            if (hex_lower(hash.finish()) == entry.sha256) {
                KBO_TRY(file.close());
                return move_into_place();
            }
            restart = true;
        }
        if (restart) {
            KBO_TRY(file.truncate_to_start());
            hash = platform::Sha256();
            have = 0;
        }
    } else {
        KBO_TRY_ASSIGN(file, staging.create_file(partial, mode));
    }

    // Bytes of a cut download stay for the next check (flushed); an empty file is of no use.
    const auto keep_what_arrived = [&] {
        const Result<uint64_t> size = file.size();
        (void)file.sync();
        (void)file.close();
        if (!size.ok() || *size == 0) (void)staging.remove_file(partial);
    };
    // A large object that replaces a local file is assembled from the parts of that file
    // its chunk index names and ranges for the rest, when the feed has an index; the
    // assembly passes the same digest check as a download, and one that fails is fetched
    // whole.
    std::optional<BodyReader> whole;
    if (reusable && have < entry.size && entry.size >= k_chunk_index_min_object) {
        if (Result<platform::File> local = open_checked(*reusable); local.ok()) {
            Result<ChunkedFetch> chunked = fetch_by_chunks(transport, entry, *local, PartialObject{file, hash, have});
            if (!chunked.ok()) {
                keep_what_arrived();
                return std::move(chunked).error();
            }
            if (chunked->outcome == ChunkedFetch::Outcome::Assembled) {
                if (hex_lower(hash.finish()) == entry.sha256) {
                    KBO_TRY(file.close());
                    return move_into_place();
                }
                KBO_TRY(file.truncate_to_start());
                hash = platform::Sha256();
                have = 0;
            }
            if (chunked->outcome == ChunkedFetch::Outcome::Whole) whole = std::move(chunked->whole);
        }
    }
    Result<BodyReader> fetched = whole ? Result<BodyReader>(std::move(*whole)) : fetch_object(transport, entry, have);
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
            (void)staging.remove_file(partial);
        }
        return std::move(streamed).error();
    }
    KBO_TRY(file.close());
    return move_into_place();
}

// Stages one entry without flushing it: every staged file is flushed once, after the
// last one is written (flush_staged_files). A file that a power cut loses or cuts short
// before then fails the copy's verification, like any file kept from a failed check.
Status stage_entry(FeedTransport& transport, const platform::Dir& staging, OpenFolders& staged_folders,
                   const ManifestFiles& files, size_t position, const LocalCopies& local_copies) {
    const Entry& entry = files[position];
    KBO_TRY_ASSIGN(const platform::Dir* holder, staged_folders.folder_of(entry.path, MakeFolders::Yes));
    const Target target{*holder, platform::utf8_to_native(last_piece(entry.path))};
    const platform::Dir& folder = target.folder;
    const auto mode = is_release_executable(entry.path) ? platform::FileMode::Executable : platform::FileMode::Data;
    // A file kept from an earlier check counts only once its content verifies again;
    // one that does not is fetched again.
    if (is_plain_file(folder, target.name)) {
        KBO_TRY_ASSIGN(platform::File kept, folder.open_file(target.name));
        if (holds_content(kept, entry)) return kept.close();
        (void)kept.close();
        KBO_TRY(folder.remove_file(target.name));
    }
    // A local copy that is missing or no longer matches is no error: the object is
    // downloaded instead, and stream_verified proves either source.
    if (const std::optional<LocalCopy> local = local_copies.find(staging, position)) {
        KBO_TRY_ASSIGN(platform::File file, folder.create_file(target.name, mode));
        if (copy_local(*local, file, entry).ok()) return file.close();
        (void)file.close();
        KBO_TRY(folder.remove_file(target.name));
    }
    return download_entry(transport, staging, entry, target, mode, local_copies.active_file(entry.path));
}

// Flushes the content of every staged file, in manifest order. Each was written whole
// and verified before; none needs its flush before the next one is staged, only before
// the copy is moved into place.
Status flush_staged_files(const platform::Dir& staging, const ManifestFiles& files) {
    OpenFolders folders(staging);
    for (const Entry& entry : files) {
        KBO_TRY_ASSIGN(const platform::Dir* holder, folders.folder_of(entry.path));
        KBO_TRY_ASSIGN(platform::File file, holder->open_file(platform::utf8_to_native(last_piece(entry.path))));
        KBO_TRY(file.sync());
        KBO_TRY(file.close());
    }
    return ok();
}

// The staging folders that failed or killed checks left in versions/.
std::vector<platform::NativeString> kept_stagings(const platform::Dir& versions) {
    std::vector<platform::NativeString> kept;
    Result<std::vector<platform::NativeString>> names = versions.list();
    if (!names.ok()) return kept;
    for (platform::NativeString& native : *names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (!name || !name->starts_with(k_staging_prefix)) continue;
        const Result<platform::EntryKind> kind = versions.kind_of(native);
        if (kind.ok() && *kind == platform::EntryKind::Directory) kept.push_back(std::move(native));
    }
    return kept;
}

bool place_holds_content(const Place& place, const Entry& entry) {
    Result<platform::File> file = place.folder().open_file(place.name);
    return file.ok() && holds_content(*file, entry);
}

// Moves what a kept staging holds for this release into the new staging folder: the
// files at the release's package paths and the partial objects of its digests, each
// to be verified before it counts. A file that an earlier leftover brought to the same
// path stays, unless only this one holds the entry's content (leftovers of checks for
// different releases may disagree); a partial object brought before stays.
void take_up(const platform::Dir& kept, const platform::Dir& staging, const VerifiedManifest& release) {
    for (const Entry& entry : release.manifest.files) {
        if (const Result<Place> from = place_of(kept, entry.path, Folders::Existing); from.ok() && is_plain_file(*from)) {
            const Result<Place> to = place_of(staging, entry.path, Folders::Create);
            const bool move = to.ok() && (!is_taken(to->folder(), to->name) ||
                                          (is_plain_file(*to) && !place_holds_content(*to, entry) &&
                                           place_holds_content(*from, entry)));
            if (move) (void)from->folder().rename(from->name, to->folder(), to->name);
        }
        const platform::NativeString partial = partial_name(entry);
        if (is_plain_file(kept, partial) && !is_taken(staging, partial))
            (void)kept.rename(partial, staging, partial);
    }
}

// Partial objects that no entry took up are no part of the copy.
Status remove_partials(const platform::Dir& staging) {
    KBO_TRY_ASSIGN(const std::vector<platform::NativeString> names, staging.list());
    for (const platform::NativeString& native : names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (name && name->starts_with(k_partial_prefix)) KBO_TRY(staging.remove_file(native));
    }
    return ok();
}

// Flushes the entries of every folder of the staging tree, the deepest first and the
// staging folder last. A flushed file survives a power cut only with the name that leads
// to it, which lives in its folder; the copy is moved into place and recorded only once
// every one of those names is on the disk.
Status sync_staged_folders(const platform::Dir& staging, const ManifestFiles& files) {
    // Views into the entries' paths: a release of many entries costs no copy of them.
    std::vector<std::string_view> folders;
    for (const Entry& entry : files) {
        const std::string_view path = entry.path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            folders.push_back(path.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](std::string_view a, std::string_view b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string_view folder : folders) {
        KBO_TRY_ASSIGN(const Place place, place_of(staging, folder, Folders::Existing));
        KBO_TRY_ASSIGN(const platform::Dir opened, place.folder().open_dir(place.name));
        KBO_TRY(opened.sync());
    }
    return staging.sync();
}

// Everything between creating the staging folder and the copy ready to move into place.
Status build_copy(const Installation& installation, FeedTransport& transport, const VerifiedManifest& release,
                  const ActiveCopy* active, const TimeSource& now, const platform::Dir& staging,
                  const fs::path& staging_path) {
    const fs::path active_folder = active == nullptr ? fs::path() : version_dir(installation, active->installed);
    const ManifestFiles& files = release.manifest.files;
    {
        // The lookup is of no use once every entry is staged; it goes before the flushes.
        const LocalCopies local_copies(files, active, active_folder);
        OpenFolders staged_folders(staging);
        for (size_t i = 0; i < files.size(); ++i)
            KBO_TRY(stage_entry(transport, staging, staged_folders, files, i, local_copies));
    }
    KBO_TRY(remove_partials(staging));
    // A long download may outlast the manifest's validity.
    KBO_TRY_ASSIGN(const uint64_t seconds, current_time(now));
    KBO_TRY(check_time_window(release.manifest, seconds));
    KBO_TRY(flush_staged_files(staging, files));
    KBO_TRY(write_atomic_in(staging, platform::utf8_to_native(k_manifest_file), staging_path / k_manifest_file,
                            release.manifest_bytes()));
    KBO_TRY(write_atomic_in(staging, platform::utf8_to_native(k_signature_file), staging_path / k_signature_file,
                            release.signature));
    return sync_staged_folders(staging, release.manifest.files);
}

// Nothing is staged in this check: what an earlier one kept is of no further use.
void remove_kept_stagings(const Installation& installation) {
    const Result<platform::Dir> versions = platform::Dir::open(versions_dir(installation));
    if (!versions.ok()) return;
    for (const platform::NativeString& name : kept_stagings(*versions)) (void)versions->remove_tree(name);
}

}  // namespace

Result<Installed> stage_version(const Installation& installation, FeedTransport& transport,
                                const VerifiedManifest& release, const ActiveCopy* active, const TimeSource& now) {
    KBO_TRY_ASSIGN(std::string nonce, random_hex());
    const fs::path versions_path = versions_dir(installation);
    const std::string staging_name = fill("{}{}", {k_staging_prefix, nonce});
    const fs::path staging_path = versions_path / staging_name;
    Installed copy{release.id, std::move(nonce)};
    const platform::NativeString final_name = platform::utf8_to_native(version_dir_name(copy));
    KBO_TRY_ASSIGN(const platform::Dir versions, platform::Dir::open(versions_path));
    const std::vector<platform::NativeString> kept = kept_stagings(versions);
    // A failed staging is kept with what it verified, for the next check to take up.
    {
        KBO_TRY_ASSIGN(const platform::Dir staging, versions.create_dir(platform::utf8_to_native(staging_name)));
        // Every leftover is taken up before any is removed: a check killed while it took
        // up one leaves both, and the next one loses neither's verified files.
        for (const platform::NativeString& name : kept) {
            if (const Result<platform::Dir> leftover = versions.open_dir(name); leftover.ok())
                take_up(*leftover, staging, release);
        }
        for (const platform::NativeString& name : kept) (void)versions.remove_tree(name);
        KBO_TRY(build_copy(installation, transport, release, active, now, staging, staging_path));
    }
    // The staging folder is closed first: Windows renames no folder that is held open.
    KBO_TRY(versions.rename(platform::utf8_to_native(staging_name), versions, final_name));
    // The rename must survive a power cut before the copy is recorded; a copy whose
    // place is not durable is not handed out.
    if (Status synced = versions.sync(); !synced.ok()) {
        (void)versions.remove_tree(final_name);
        return std::move(synced).error();
    }
    return copy;
}

Status run_update(const Installation& installation, State& state, const ActiveCopy* active,
                  const UpdateOptions& options) {
    // The transport and the fetched release are locals, so they are gone on every
    // return path, and a local update server stops with them.
    KBO_TRY_ASSIGN(FeedTransport transport, open_feed(installation.root, installation.settings.feed, options.transport));
    // A feed that offers the active release again is compared with the active copy's
    // manifest as it arrives, instead of being held and parsed a second time.
    KBO_TRY_ASSIGN(const VerifiedManifest release,
                   fetch_manifest(transport, installation.key, installation.settings.channel,
                                  active != nullptr ? &active->manifest : nullptr));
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
    const bool nothing_to_stage =
        state.rejected || (active != nullptr && active->installed.id == release.id) ||
        (state.pending && verify_version(installation, *state.pending, CheckTime::Apply, options.now).ok());
    if (nothing_to_stage) {
        remove_kept_stagings(installation);
        return ok();
    }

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
