#pragma once
// The publisher's bookkeeping beside a feed's live files: a record of every release
// published (releases/<version>.json, the exact signed manifest bytes), the feed lock
// that keeps two writing runs apart, the list of what a feed folder holds, and the
// removal of what no kept release needs. The launcher reads none of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "files/safe_files.h"
#include "manifest/release.h"

namespace kbo::release_tool {

constexpr std::string_view k_feed_releases = "releases";
constexpr std::string_view k_record_name = "{}.json";
constexpr std::string_view k_feed_lock = ".kbo-release.lock";
constexpr std::string_view k_temp_prefix = ".tmp-";

constexpr std::string_view k_feed_busy = "another kbo-release run is writing to the feed {}";
constexpr std::string_view k_record_unreadable = "cannot read the release record {}";
constexpr std::string_view k_record_misnamed = "the release record {} holds release {}";
constexpr std::string_view k_live_manifest_unreadable = "cannot read the feed's manifest.json";
constexpr std::string_view k_not_removed = "cannot remove {}";

// One release on record.
struct RecordedRelease {
    ReleaseId id;
    Manifest manifest;
};

// The exclusive lock of one writing run (publish, commit, renew, gc) on `feed`; a held
// lock fails with "another kbo-release run is writing to the feed {feed}".
Result<InstanceLock> lock_feed(const std::filesystem::path& feed);

// Writes releases/<version>.json with the exact manifest bytes, atomically.
Status write_release_record(const std::filesystem::path& feed, uint64_t version, std::string_view manifest_bytes);

// The signing requests waiting in requests/, by ascending version, read like records.
Result<std::vector<RecordedRelease>> read_requests(const std::filesystem::path& feed);

// Every release on record, by ascending version. A record that cannot be read or parsed,
// or whose file name is not its version, is an error: nothing is guessed about it.
Result<std::vector<RecordedRelease>> read_release_records(const std::filesystem::path& feed);

// The live manifest.json as parsed, without its signature checked; none when the feed
// has none.
Result<std::optional<RecordedRelease>> read_live_release(const std::filesystem::path& feed);

// What the feed folder holds, as feed-relative paths with "/" separators.
struct FeedInventory {
    std::vector<std::string> temp_files;   // ".tmp-*" left by interrupted runs
    std::vector<std::string> objects;      // digests in objects/
    std::vector<std::string> signatures;   // ids in signatures/ (without ".sig")
    std::vector<uint64_t> records;         // versions in releases/
    std::vector<uint64_t> requests;        // versions in requests/ (prepared, not yet signed)
    std::vector<std::string> chunk_indexes;  // digests in chunks/
};

// Lists the feed root, objects/, signatures/, releases/, requests/ and chunks/ (missing
// folders are empty).
// Names the publisher never writes are left out.
Result<FeedInventory> list_feed(const std::filesystem::path& feed);

// Objects in the inventory that no release in `releases` uses, in name order.
std::vector<std::string> unused_objects(const FeedInventory& inventory, const std::vector<RecordedRelease>& releases);

// What gc_feed kept and removed.
struct GcReport {
    std::vector<ReleaseId> kept;     // by ascending version
    std::vector<uint64_t> dropped;   // versions whose records were removed
    size_t objects_removed = 0;
    uint64_t bytes_removed = 0;
    size_t signatures_removed = 0;
    size_t indexes_removed = 0;  // chunk indexes of removed objects, or of none
    std::vector<std::string> temp_removed;
    std::vector<uint64_t> stale_requests_removed;  // versions of requests that can never be committed
};

// Whether a waiting signing request is for a version already live or below: it can
// never be committed.
bool is_stale_request(const RecordedRelease& request, const std::optional<RecordedRelease>& live);

// Whether gc_feed removes anything or only reports what it would remove.
enum class GcMode { Remove, DryRun };

// Keeps the `keep` (at least 1) releases of highest version on record and the live
// manifest (recorded now if it was not), and removes every other record, every stale
// signing request, every signature and object that no kept release or waiting request
// uses, and every temporary file. Records go
// first, then signatures, then objects, then the chunk indexes of objects no longer
// there, so an interrupted run leaves only files that a later run removes. The caller holds the feed lock.
Result<GcReport> gc_feed(const std::filesystem::path& feed, uint64_t keep, GcMode mode);

}  // namespace kbo::release_tool
