/*
 * Cuts, writes, checks and removes the chunk index files that a feed holds beside its objects. An
 * index comes only from cut_chunk_index, which reads the object once and returns a record after
 * size and SHA-256 have matched; publishing, indexing a whole feed and checking all go through it.
 * The two writers first gather what is missing, so that the progress has its totals, then cut and
 * write one index at a time, so a run that fails midway leaves complete indexes for the next run
 * to keep. Keeping an index turns on its first five bytes; check_object_and_index compares the
 * whole content.
 */
#include "chunk_indexes.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.h"
#include "feed_records.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "manifest/chunks.h"
#include "manifest/layout.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "platform/sha256.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

// Reads of 1 MiB: the cutter and the hash both run over each read, so fewer, larger
// reads keep the pass at the speed of the hash.
constexpr size_t k_cut_read_bytes = 1024 * 1024;

std::string index_name(std::string_view sha256) { return feed_chunk_index_path(sha256); }

fs::path object_file(const fs::path& feed, std::string_view sha256) {
    return feed / k_feed_objects / std::string(sha256);
}

// The distinct entries of `manifest` that get an index, in manifest order.
std::vector<const Entry*> indexed_entries(const Manifest& manifest) {
    // The result points into `manifest.files`, so the manifest must outlive it and stay unchanged.
    std::set<std::string_view> seen;
    std::vector<const Entry*> out;
    for (const Entry& entry : manifest.files) {
        // Small entries never reach `seen`. For the others insert reports false on a digest met
        // before, so two paths with the same content lead to one index.
        if (has_chunk_index(entry.size) && seen.insert(entry.sha256).second) out.push_back(&entry);
    }
    return out;
}

Status write_index(const fs::path& feed, std::string_view sha256, std::string_view index) {
    auto written = [&]() -> Status {
        // A feed that has no index yet may lack the folder, so it is made before the file is
        // written into it. Both steps sit in the lambda so that either failure gets the same
        // context naming the index.
        KBO_TRY(ensure_dir(feed / k_feed_chunks));
        return write_atomic(chunk_index_file(feed, sha256), index);
    }();
    if (!written.ok()) return std::move(written).error().context(k_index_not_written, {index_name(sha256)});
    return ok();
}

}  // namespace

// Inclusive: an object of exactly the threshold gets an index, one a byte smaller does not.
// Writers and checker both ask here; if they disagreed, the check would report indexes as missing
// that no run writes.
bool has_chunk_index(uint64_t size) { return size >= k_chunk_index_min_object; }

fs::path chunk_index_file(const fs::path& feed, std::string_view sha256) {
    return feed / k_feed_chunks / std::string(sha256);
}

Result<std::string> cut_chunk_index(const fs::path& object, const ExpectedContent& expected) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(object));
    KBO_TRY_ASSIGN(const uint64_t size_on_disk, file.size());
    // Refuses a file of the wrong length before any of it is hashed.
    if (size_on_disk != expected.size) return Error::msg(k_file_size_wrong, {expected.name});
    std::vector<unsigned char> buffer(k_cut_read_bytes);
    platform::Sha256 hash;
    ChunkCutter cutter;
    std::vector<Chunk> chunks;
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, file.read(buffer));
        if (n == 0) break;
        // The file may have grown since its size was taken. `total` never exceeds the expected
        // size, so the subtraction cannot wrap: with 10 bytes expected and 8 read, a read of 3 is
        // refused because 3 > 2.
        if (n > expected.size - total) return Error::msg(k_file_too_large);
        total += n;
        const std::span<const unsigned char> bytes(buffer.data(), n);
        hash.update(bytes);
        // Hash and cutter get the same buffer, so a matching digest covers exactly the bytes that
        // were cut. Reading the file a second time for the cutter would lose that.
        cutter.update(bytes, chunks);
    }
    // `total` falls short when the file shrank after the size check. Until this test passes the
    // gathered chunks are unproven and must not be returned.
    if (total != expected.size || hex_lower(hash.finish()) != expected.sha256)
        return Error::msg(k_checksum_or_size_wrong, {expected.name});
    // Has to come before the encoding, since it can still add to `chunks`.
    cutter.finish(chunks);
    return encode_chunk_index(chunks);
}

namespace {

// Whether the index at `path` is of the version this tool writes. One of an earlier
// version is written again: a launcher takes only the current one and would fetch its
// object whole.
Result<bool> index_is_current(const fs::path& path) {
    // A file that cannot be opened is an error for the caller, not an outdated index.
    KBO_TRY_ASSIGN(platform::File file, open_checked(path));
    std::array<unsigned char, 5> head{};
    KBO_TRY_ASSIGN(const size_t n, file.read_at(0, head));
    // A file shorter than five bytes counts as outdated and is replaced. The cast keeps the
    // comparison right where char is signed. Bytes after the version are not looked at, so damage
    // there shows only in check_object_and_index.
    return n == head.size() && std::equal(k_chunk_index_magic.begin(), k_chunk_index_magic.end(), head.begin(),
                                          [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) &&
           head[4] == k_chunk_index_version;
}

// Whether a current index of the object is on the feed already.
Result<bool> has_current_index(const fs::path& feed, std::string_view sha256) {
    const fs::path index = chunk_index_file(feed, sha256);
    KBO_TRY_ASSIGN(const bool present, platform::exists(index));
    // Answered before opening, because index_is_current turns a file it cannot open into an error.
    if (!present) return false;
    return index_is_current(index);
}

}  // namespace

Result<IndexCounts> write_chunk_indexes(const fs::path& feed, const Manifest& manifest, ProgressStyle style,
                                        std::ostream& progress_out) {
    IndexCounts counts;
    std::vector<const Entry*> missing;
    uint64_t bytes = 0;
    for (const Entry* entry : indexed_entries(manifest)) {
        KBO_TRY_ASSIGN(const bool present, has_current_index(feed, entry->sha256));
        if (present) {
            ++counts.kept;
        } else {
            missing.push_back(entry);
            bytes += entry->size;  // validate_manifest bounds the total to 8 GiB
        }
    }
    // With nothing to cut, neither the progress nor the folder sync is needed.
    if (missing.empty()) return counts;
    Progress progress(progress_out, style, "indexing", missing.size(), bytes);
    for (const Entry* entry : missing) {
        auto index = cut_chunk_index(object_file(feed, entry->sha256), *entry);
        if (!index.ok()) return std::move(index).error().context(k_index_not_written, {index_name(entry->sha256)});
        KBO_TRY(write_index(feed, entry->sha256, *index));
        ++counts.written;
        progress.advance(entry->size);
        progress.file_done();
    }
    // The folder is synced once, after the last index. A failure there is ignored: an index that
    // gets lost can be cut again from its object.
    progress.finish();
    (void)platform::sync_dir(feed / k_feed_chunks);
    return counts;
}

Error wrong_index(std::string_view sha256, std::string_view name) {
    return Error::msg(k_index_wrong, {index_name(sha256), name});
}

// The object is judged before its index, so a damaged object comes back as an error of the object
// and never as a wrong index.
Result<IndexState> check_object_and_index(const fs::path& feed, const ExpectedContent& entry) {
    const fs::path object = object_file(feed, entry.sha256);
    if (!has_chunk_index(entry.size)) {
        KBO_TRY(verify_file(object, entry));
        return IndexState::NotNeeded;
    }
    const fs::path index = chunk_index_file(feed, entry.sha256);
    KBO_TRY_ASSIGN(const bool present, platform::exists(index));
    if (!present) {
        KBO_TRY(verify_file(object, entry));
        return IndexState::Missing;
    }
    KBO_TRY_ASSIGN(const std::string expected, cut_chunk_index(object, entry));
    // The launcher reads no more than this; anything it would refuse is wrong here too.
    auto on_feed = read_file_limited(index, chunk_index_limit(entry.size));
    // A failed read is a verdict here, not an error: a folder in the place of the index or an
    // overlong file gives Wrong, and the caller can go on to the next object.
    return on_feed.ok() && *on_feed == expected ? IndexState::Matches : IndexState::Wrong;
}

Result<IndexReport> index_feed(const fs::path& feed, ProgressStyle style, std::ostream& progress_out) {
    IndexReport report;
    KBO_TRY_ASSIGN(const FeedInventory inventory, list_feed(feed));
    // Presence is looked up in the listing taken above, which stays true only while no other run
    // writes to the feed; hence the lock the caller holds.
    const std::set<std::string, std::less<>> indexed(inventory.chunk_indexes.begin(), inventory.chunk_indexes.end());
    struct Missing {
        std::string sha256;
        uint64_t size;
    };
    std::vector<Missing> missing;
    uint64_t bytes = 0;
    for (const std::string& object : inventory.objects) {
        const fs::path path = object_file(feed, object);
        uint64_t size = 0;
        {
            // No manifest is read here, so the size comes from the file. The block ends the life
            // of this handle before the object is opened again for cutting.
            auto file = open_checked(path);
            if (!file.ok()) return std::move(file).error().context(k_index_unindexable, {feed_object_path(object)});
            KBO_TRY_ASSIGN(size, file->size());
        }
        if (!has_chunk_index(size)) continue;
        ++report.objects;
        // An index of another version falls through to `missing` just like an absent one.
        if (indexed.count(object) != 0) {
            KBO_TRY_ASSIGN(const bool current, index_is_current(chunk_index_file(feed, object)));
            if (current) {
                ++report.kept;
                continue;
            }
        }
        missing.push_back({object, size});
        // Sizes on disk have no bound on their total, so the sum stops at UINT64_MAX instead of
        // wrapping to a small number. With `bytes` at UINT64_MAX - 5 and a size of 10, 10 > 5
        // picks the cap.
        bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
    }
    Progress progress(progress_out, style, "indexing", missing.size(), bytes);
    for (const Missing& m : missing) {
        const std::string name = feed_object_path(m.sha256);
        // The object's file name serves as the expected digest, so content that does not match its
        // name fails here and gets no index.
        auto index = cut_chunk_index(object_file(feed, m.sha256), ExpectedContent{name, m.size, m.sha256});
        if (!index.ok()) return std::move(index).error().context(k_index_unindexable, {name});
        KBO_TRY(write_index(feed, m.sha256, *index));
        ++report.written;
        report.bytes_indexed += m.size;
        progress.advance(m.size);
        progress.file_done();
    }
    progress.finish();
    if (report.written != 0) (void)platform::sync_dir(feed / k_feed_chunks);
    return report;
}

// For a dry run `objects_left` must already leave out the objects that would go, or their indexes
// are not counted.
Result<size_t> remove_orphan_indexes(const fs::path& feed, const std::vector<std::string>& indexes,
                                     const std::set<std::string, std::less<>>& objects_left, GcMode mode) {
    size_t removed = 0;
    for (const std::string& sha256 : indexes) {
        if (objects_left.find(sha256) != objects_left.end()) continue;
        const fs::path path = chunk_index_file(feed, sha256);
        KBO_TRY_ASSIGN(const platform::EntryKind kind, platform::link_kind(path));
        // A folder or link of the same name is not ours.
        if (kind != platform::EntryKind::RegularFile) continue;
        // The modes differ in this step alone, so a dry run returns the count a successful removal
        // would.
        if (mode == GcMode::Remove) {
            auto gone = platform::remove_file(path);
            if (!gone.ok()) return std::move(gone).error().context(fill(k_not_removed, {display_path(path)}));
        }
        ++removed;
    }
    return removed;
}

}  // namespace kbo::release_tool
