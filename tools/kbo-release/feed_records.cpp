/*
 * Lists what a feed folder holds, reads its release records, signing requests and live manifest,
 * and removes what no kept release refers to. list_feed sorts the names it recognises into a
 * FeedInventory; the record and request readers then open and parse the files it lists. gc_feed
 * joins those results with the live manifest into the set to keep, and deletes what a new
 * inventory holds beyond it. No state is held in memory between calls: the folder itself is what
 * they share, so the lock from lock_feed has to span a whole gc_feed run.
 */
#include "feed_records.h"

#include <algorithm>
#include <map>
#include <set>

#include "chunk_indexes.h"
#include "common/text.h"
#include "feed.h"
#include "files/hashing.h"
#include "options.h"
#include "platform/fs.h"
#include "platform/native.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

fs::path record_path(const fs::path& feed, uint64_t version) {
    return feed / k_feed_releases / fill(k_record_name, {std::to_string(version)});
}

bool is_temp_name(std::string_view name) { return name.rfind(k_temp_prefix, 0) == 0; }

// The names of a folder in UTF-8, sorted; a missing folder has none. Names that are
// not UTF-8 are never the publisher's and are left out.
Result<std::vector<std::string>> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    KBO_TRY_ASSIGN(const bool present, platform::exists(dir));
    if (!present) return names;
    KBO_TRY(check_dir(dir));
    KBO_TRY_ASSIGN(const auto listed, platform::list_dir(dir));
    for (const auto& native : listed) {
        if (auto name = platform::native_to_utf8(native)) names.push_back(std::move(*name));
    }
    // Sorted here so that the inventory, and the reports built from it, do not depend on the order
    // in which the file system lists a folder.
    std::sort(names.begin(), names.end());
    return names;
}

// Only regular files are ever removed: a folder or link of the same name is not ours.
Result<bool> is_regular(const fs::path& path) {
    KBO_TRY_ASSIGN(const platform::EntryKind kind, platform::link_kind(path));
    return kind == platform::EntryKind::RegularFile;
}

Result<RecordedRelease> parse_release(std::string bytes, uint64_t version_expected, const fs::path& path) {
    auto manifest = parse_manifest(bytes);
    if (!manifest.ok()) return std::move(manifest).error().context(fill(k_record_unreadable, {display_path(path)}));
    if (manifest->version != version_expected)
        return Error::msg(fill(k_record_misnamed, {display_path(path), std::to_string(manifest->version)}));
    // Braced initialisers run left to right, so the version is read before the manifest is moved
    // out.
    return RecordedRelease{ReleaseId{manifest->version, sha256_hex(bytes)}, std::move(manifest).value()};
}

Result<std::string> read_manifest_file(const fs::path& path) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(path));
    return read_limited(std::move(file), k_max_manifest_bytes);
}

}  // namespace

Result<InstanceLock> lock_feed(const fs::path& feed) {
    auto lock = acquire_instance_lock(feed / k_feed_lock);
    // Only a lock that is already held gets the busy message; any other failure goes back
    // unchanged, so it is not mistaken for a second run.
    if (!lock.ok() && lock.error().chain().size() >= 2 && lock.error().outermost() == k_instance_active)
        return std::move(lock).error().context(fill(k_feed_busy, {display_path(feed)}));
    return lock;
}

Status write_release_record(const fs::path& feed, uint64_t version, std::string_view manifest_bytes) {
    // A feed written before records were kept may have no releases folder yet.
    KBO_TRY(ensure_dir(feed / k_feed_releases));
    return write_atomic(record_path(feed, version), manifest_bytes);
}

namespace {

// Results keep the order of `versions`, which list_feed has sorted ascending. The first file that
// cannot be read or parsed ends the whole read, so gc_feed stops before its first removal instead
// of treating that release's objects as unused.
Result<std::vector<RecordedRelease>> read_manifests(const fs::path& feed, std::string_view folder,
                                                    const std::vector<uint64_t>& versions) {
    std::vector<RecordedRelease> records;
    for (const uint64_t version : versions) {
        const fs::path path = feed / std::string(folder) / fill(k_record_name, {std::to_string(version)});
        auto bytes = read_manifest_file(path);
        if (!bytes.ok()) return std::move(bytes).error().context(fill(k_record_unreadable, {display_path(path)}));
        KBO_TRY_ASSIGN(RecordedRelease record, parse_release(std::move(bytes).value(), version, path));
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

Result<std::vector<RecordedRelease>> read_release_records(const fs::path& feed) {
    KBO_TRY_ASSIGN(const FeedInventory inventory, list_feed(feed));
    return read_manifests(feed, k_feed_releases, inventory.records);
}

Result<std::vector<RecordedRelease>> read_requests(const fs::path& feed) {
    KBO_TRY_ASSIGN(const FeedInventory inventory, list_feed(feed));
    return read_manifests(feed, k_feed_requests, inventory.requests);
}

Result<std::optional<RecordedRelease>> read_live_release(const fs::path& feed) {
    using Out = std::optional<RecordedRelease>;
    const fs::path path = feed / k_manifest_file;
    KBO_TRY_ASSIGN(const bool present, platform::exists(path));
    if (!present) return Out();
    // The steps run inside a lambda so that a failed read and a failed parse both leave through
    // one place and get the same context below.
    auto read = [&]() -> Result<RecordedRelease> {
        KBO_TRY_ASSIGN(std::string bytes, read_manifest_file(path));
        KBO_TRY_ASSIGN(Manifest manifest, parse_manifest(bytes));
        return RecordedRelease{ReleaseId{manifest.version, sha256_hex(bytes)}, std::move(manifest)};
    }();
    if (!read.ok()) return std::move(read).error().context(k_live_manifest_unreadable);
    return Out(std::move(read).value());
}

Result<FeedInventory> list_feed(const fs::path& feed) {
    FeedInventory inventory;
    KBO_TRY(check_dir(feed));
    const std::string sig_suffix = ".sig";
    const std::string record_suffix = ".json";
    KBO_TRY_ASSIGN(const auto root, names_in(feed));
    // Only temporary files are collected from the root, so manifest.json and the lock file never
    // enter the inventory.
    for (const std::string& name : root) {
        if (is_temp_name(name)) inventory.temp_files.push_back(name);
    }
    for (const std::string_view folder :
         {k_feed_objects, k_feed_signatures, k_feed_releases, k_feed_requests, k_feed_chunks}) {
        KBO_TRY_ASSIGN(const auto names, names_in(feed / std::string(folder)));
        for (const std::string& name : names) {
            if (is_temp_name(name)) {
                // The folder is put in front, as in "objects/.tmp-x", so that gc_feed can append
                // the entry directly to the feed path.
                inventory.temp_files.push_back(std::string(folder) + "/" + name);
            } else if (folder == k_feed_objects || folder == k_feed_chunks) {
                if (is_lower_hex(name, k_sha256_hex_digits))
                    (folder == k_feed_objects ? inventory.objects : inventory.chunk_indexes).push_back(name);
            } else if (folder == k_feed_signatures) {
                // substr shortens its count for a shorter name, so this cannot throw; the exact
                // length, 64 digits plus 4 for ".sig", is tested next.
                const std::string_view id = std::string_view(name).substr(0, k_sha256_hex_digits);
                if (name.size() == k_sha256_hex_digits + sig_suffix.size() && name.ends_with(sig_suffix) &&
                    is_lower_hex(id, k_sha256_hex_digits))
                    inventory.signatures.emplace_back(id);
            } else if (name.size() > record_suffix.size() && name.ends_with(record_suffix)) {
                const std::string digits = name.substr(0, name.size() - record_suffix.size());
                // Only the canonical decimal form is a record: "07.json" is not one.
                if (const auto version = parse_u64(digits); version && *version != 0 && std::to_string(*version) == digits)
                    (folder == k_feed_releases ? inventory.records : inventory.requests).push_back(*version);
            }
        }
    }
    // The names came sorted as text, where "10.json" precedes "9.json". gc_feed takes the newest
    // releases from the end of the list, so the order must be numeric.
    std::sort(inventory.records.begin(), inventory.records.end());
    std::sort(inventory.requests.begin(), inventory.requests.end());
    return inventory;
}

std::vector<std::string> unused_objects(const FeedInventory& inventory, const std::vector<RecordedRelease>& releases) {
    std::set<std::string, std::less<>> used;
    for (const RecordedRelease& r : releases) {
        for (const Entry& e : r.manifest.files) used.emplace(e.sha256);
    }
    std::vector<std::string> unused;
    for (const std::string& object : inventory.objects) {
        if (used.find(object) == used.end()) unused.push_back(object);
    }
    return unused;
}

// With version 5 live, requests for 4 and 5 are stale and one for 6 still waits. Without a live
// release no request is stale.
bool is_stale_request(const RecordedRelease& request, const std::optional<RecordedRelease>& live) {
    return live && request.id.version <= live->id.version;
}

Result<GcReport> gc_feed(const fs::path& feed, uint64_t keep, GcMode mode) {
    GcReport report;
    KBO_TRY_ASSIGN(std::vector<RecordedRelease> records, read_release_records(feed));
    KBO_TRY_ASSIGN(const std::optional<RecordedRelease> live, read_live_release(feed));

    // The kept releases by version; the live manifest always stays, recorded if it
    // was not (a feed written before records were kept).
    std::map<uint64_t, std::vector<RecordedRelease>> kept;
    // The comparison guards the unsigned subtraction: 5 records with keep 2 give 3, so indexes 3
    // and 4 stay, while 2 records with keep 5 give 0 and all stay.
    const size_t first_kept = records.size() > keep ? records.size() - static_cast<size_t>(keep) : 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // With records 1 to 5, keep 2 and version 2 live, 4 and 5 stay by count, 2 stays because
        // it is live, and 1 and 3 are dropped.
        if (i >= first_kept) {
            kept[records[i].id.version].push_back(records[i]);
        } else if (!live || records[i].id.version != live->id.version) {
            report.dropped.push_back(records[i].id.version);
        } else {
            kept[records[i].id.version].push_back(records[i]);
        }
    }
    if (live) {
        // operator[] adds an empty list when the live version has no record, and the map puts it
        // in its place by version.
        auto& same_version = kept[live->id.version];
        // The whole id is compared, so a record of the same version with another digest does not
        // count as the live release.
        const bool recorded = std::any_of(same_version.begin(), same_version.end(),
                                          [&](const RecordedRelease& r) { return r.id == live->id; });
        if (!recorded) {
            // An existing record of this version is not overwritten. In every case the live
            // release joins the kept list below, so a dry run protects its objects too.
            if (mode == GcMode::Remove && same_version.empty()) {
                // The file is read again because RecordedRelease holds only the parsed manifest,
                // and a record needs the exact bytes.
                KBO_TRY_ASSIGN(std::string bytes, read_manifest_file(feed / k_manifest_file));
                KBO_TRY(write_release_record(feed, live->id.version, bytes));
            }
            same_version.push_back(*live);
        }
    }
    std::vector<RecordedRelease> kept_list;
    for (auto& [version, releases] : kept) {
        for (RecordedRelease& r : releases) {
            if (report.kept.empty() || report.kept.back() != r.id) report.kept.push_back(r.id);
            kept_list.push_back(std::move(r));
        }
    }
    // Collected before the waiting requests join kept_list: requests protect objects, but their
    // ids do not keep signatures.
    std::set<std::string, std::less<>> kept_ids;
    for (const RecordedRelease& r : kept_list) kept_ids.insert(r.id.sha256);
    // A waiting request's objects are already in the feed and stay for its commit; a
    // request for a version already live or below can never be committed and goes.
    KBO_TRY_ASSIGN(std::vector<RecordedRelease> requests, read_requests(feed));
    for (RecordedRelease& r : requests) {
        if (is_stale_request(r, live)) {
            report.stale_requests_removed.push_back(r.id.version);
        } else {
            kept_list.push_back(std::move(r));
        }
    }

    KBO_TRY_ASSIGN(const FeedInventory inventory, list_feed(feed));
    // Returns whether the file goes, or would go in a dry run, so both modes count alike. Anything
    // but a regular file is left and gives false.
    auto remove = [&](const fs::path& path) -> Result<bool> {
        KBO_TRY_ASSIGN(const bool regular, is_regular(path));
        if (!regular) return false;
        if (mode == GcMode::Remove) {
            auto removed = platform::remove_file(path);
            if (!removed.ok()) return std::move(removed).error().context(fill(k_not_removed, {display_path(path)}));
        }
        return true;
    };
    // Records go before objects so that an interruption leaves objects without a record, which the
    // next run finds unused, and not a record naming objects that are gone.
    for (const uint64_t version : report.dropped) KBO_TRY(remove(record_path(feed, version)));
    for (const uint64_t version : report.stale_requests_removed)
        KBO_TRY(remove(feed / k_feed_requests / fill(k_record_name, {std::to_string(version)})));
    for (const std::string& id : inventory.signatures) {
        if (kept_ids.count(id) != 0) continue;
        KBO_TRY_ASSIGN(const bool removed,
                       remove(feed / platform::utf8_to_native(feed_signature_path(id))));
        if (removed) ++report.signatures_removed;
    }
    // Starts with every object and loses each one removed, in a dry run as well, so the index step
    // below sees the same set in both modes.
    std::set<std::string, std::less<>> objects_left(inventory.objects.begin(), inventory.objects.end());
    for (const std::string& object : unused_objects(inventory, kept_list)) {
        const fs::path path = feed / k_feed_objects / object;
        KBO_TRY_ASSIGN(const bool regular, is_regular(path));
        if (!regular) continue;
        // The size has to be read before the removal, as the file is gone afterwards.
        uint64_t size = 0;
        {
            // Closed before the removal: Windows removes no open file.
            KBO_TRY_ASSIGN(const platform::File file, open_checked(path));
            KBO_TRY_ASSIGN(size, file.size());
        }
        KBO_TRY_ASSIGN(const bool removed, remove(path));
        if (removed) {
            ++report.objects_removed;
            report.bytes_removed += size;
            objects_left.erase(object);
        }
    }
    // Has to follow the object loop, since objects_left is final only then.
    KBO_TRY_ASSIGN(report.indexes_removed, remove_orphan_indexes(feed, inventory.chunk_indexes, objects_left, mode));
    // Nothing in the name tells a leftover from a file still being written by another run; the
    // feed lock held by the caller rules the latter out.
    for (const std::string& temp : inventory.temp_files) {
        KBO_TRY_ASSIGN(const bool removed, remove(feed / platform::utf8_to_native(temp)));
        if (removed) report.temp_removed.push_back(temp);
    }
    return report;
}

}  // namespace kbo::release_tool
