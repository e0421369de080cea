#include "feed.h"

#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "chunk_indexes.h"
#include "common/json_record.h"
#include "common/text.h"
#include "files/hashing.h"
#include "feed_records.h"
#include "files/new_file.h"
#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "release_folder.h"
#include "remote_feed.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

// The id is the digest of the manifest bytes, so the signatures of successive releases lie side by
// side and writing a new one leaves the current release readable.
fs::path signature_path(const fs::path& feed, std::string_view id) {
    return feed / k_feed_signatures / (std::string(id) + std::string(k_signature_suffix));
}

fs::path object_path(const fs::path& feed, std::string_view digest) {
    return feed / k_feed_objects / std::string(digest);
}

// Serves error texts only; file access goes through object_path.
std::string object_name(std::string_view digest) { return feed_object_path(digest); }

// A source that reports what it hands on.
class CountingSource final : public ByteSource {
public:
    // Keeps references only, so the inner source and the progress must outlive it.
    CountingSource(ByteSource& inner, Progress& progress) : m_inner(inner), m_progress(progress) {}
    Result<size_t> read(std::span<unsigned char> buffer) override {
        auto n = m_inner.read(buffer);
        // A failed read moves no progress. The bytes count as soon as they are read, before the
        // digest of the whole file has been compared.
        if (n.ok()) m_progress.advance(*n);
        return n;
    }

private:
    ByteSource& m_inner;
    Progress& m_progress;
};

// Tells publish which counter to raise: Written for an object that was copied now, Kept for one
// that was already in the feed and matched.
enum class Stored { Written, Kept };

// objects/<sha256> from `source`: an existing object must already match the entry; a
// new one is written to a sibling temporary file while it is checked against the
// entry, flushed and renamed into place, so a reader finds either no object or a
// complete one.
Result<Stored> store_object(const fs::path& feed, const Entry& entry, const fs::path& source, Progress& progress) {
    const fs::path target = object_path(feed, entry.sha256);
    KBO_TRY_ASSIGN(const bool present, platform::exists(target));
    if (present) {
        // The name alone is not taken as proof of the content. A mismatch ends the publish instead
        // of overwriting the file, and the message tells the user to remove it.
        auto verified = verify_file(target, entry);
        if (!verified.ok()) return std::move(verified).error().context(k_object_mismatch, {object_name(entry.sha256)});
        // Nothing is copied here, so the whole size is added at once; otherwise the bar would end
        // short of its total.
        progress.advance(entry.size);
        return Stored::Kept;
    }
    KBO_TRY_ASSIGN(NewFile out, NewFile::replacing(target));
    // The lambda gathers the failures of opening, copying and keeping, so that one place adds the
    // object's name to them.
    auto written = [&]() -> Status {
        KBO_TRY_ASSIGN(platform::File in, open_checked(source));
        FileSource file_source(std::move(in));
        CountingSource counted(file_source, progress);
        // The entry comes from the earlier hashing pass. A source file edited between the two
        // passes fails here, and keep() is not reached, so the object name does not appear with
        // other content.
        KBO_TRY(stream_verified(counted, out.file(), entry));
        return out.keep();
    }();
    if (!written.ok()) return std::move(written).error().context(k_object_not_written, {object_name(entry.sha256)});
    return Stored::Written;
}

Status record_if_missing(const fs::path& feed, const VerifiedManifest& release) {
    const fs::path path =
        feed / k_feed_releases / fill(k_record_name, {std::to_string(release.id.version)});
    KBO_TRY_ASSIGN(const bool present, platform::exists(path));
    if (present) return ok();
    return write_release_record(feed, release.id.version, release.manifest_bytes());
}

// Stops at UINT64_MAX instead of wrapping: with a total of UINT64_MAX - 5 and a next size of 10,
// 10 is above the remaining 5, so the total becomes UINT64_MAX.
uint64_t total_size(const std::vector<uint64_t>& sizes) {
    uint64_t total = 0;
    for (const uint64_t s : sizes) total = s > UINT64_MAX - total ? UINT64_MAX : total + s;
    return total;
}

// Makes a signed release live: its signature, the records, then manifest.json.
Status go_live(const fs::path& feed, const VerifiedManifest& release, const std::optional<VerifiedManifest>& current) {
    KBO_TRY(ensure_dir(feed / k_feed_signatures));
    KBO_TRY(write_atomic(signature_path(feed, release.id.sha256), release.signature));
    // The record of the release that goes out of sight (if a feed written before records
    // were kept lacks it) and of the new one, both before manifest.json changes: every
    // release that was ever live stays on record.
    if (current) KBO_TRY(record_if_missing(feed, *current));
    KBO_TRY(write_release_record(feed, release.id.version, release.manifest_bytes()));
    return write_atomic(feed / k_manifest_file, release.manifest_bytes());
}

// Every distinct object of `manifest` checked in the feed, as the launcher would find it.
Status check_objects(const fs::path& feed, const Manifest& manifest, ProgressStyle style, std::ostream& progress_out) {
    // Files with equal content share one object, so three entries of which two have the same
    // digest give two checks, and the size of the shared object counts once. Unlike check_feed,
    // the first bad object ends the check.
    std::set<std::string> seen;
    uint64_t bytes = 0;
    std::vector<const Entry*> order;
    for (const Entry& entry : manifest.files) {
        if (seen.insert(std::string(entry.sha256)).second) {
            // The pointers refer into manifest.files, which must not change while the list is in
            // use.
            order.push_back(&entry);
            bytes += entry.size;
        }
    }
    Progress progress(progress_out, style, "checking", order.size(), bytes);
    for (const Entry* entry : order) {
        auto checked = verify_file(object_path(feed, entry->sha256), *entry);
        if (!checked.ok())
            return std::move(checked).error().context(fill(k_bad_object, {object_name(entry->sha256), entry->path}));
        progress.advance(entry->size);
        progress.file_done();
    }
    progress.finish();
    return ok();
}

// `key` is none for a release prepared for signing elsewhere.
Result<PublishResult> publish(const PublishRequest& request, const SigningKey* key, const VerifyingKey& verifying,
                              ProgressStyle style, std::ostream& progress_out) {

    Manifest manifest;
    manifest.format = k_manifest_format;
    manifest.channel = request.channel;
    // With VersionChoice::Next the version is known once the feed is read; 1 stands in
    // for the checks that come before.
    manifest.version = request.version_choice == VersionChoice::Next ? 1 : request.version;
    manifest.issued_at = request.issued_at;
    manifest.expires_at = request.expires_at;

    // Everything that can be decided without reading file contents comes first, so a
    // bad release folder or version fails at once and before the feed is touched.
    KBO_TRY_ASSIGN(const std::vector<ReleaseFile> files, scan_release_folder(request.release));
    KBO_TRY_ASSIGN(const std::vector<uint64_t> sizes, release_file_sizes(files));
    {
        auto valid = validate_manifest(sized_manifest(manifest, files, sizes), request.channel);
        if (!valid.ok()) return launcher_refusal(std::move(valid).error());
        auto window = check_time_window(manifest, request.now);
        if (!window.ok()) return launcher_refusal(std::move(window).error());
    }
    // A missing feed folder is a new feed, created once everything has been checked.
    KBO_TRY_ASSIGN(const bool feed_exists, platform::exists(request.feed));
    if (feed_exists) KBO_TRY(check_dir(request.feed));
    // The lock lives in the feed folder, so a new feed is created first; an empty
    // folder is all a failed publish leaves then.
    KBO_TRY(ensure_dir(request.feed));
    KBO_TRY_ASSIGN(const InstanceLock lock, lock_feed(request.feed));
    KBO_TRY_ASSIGN(const auto current, read_feed_release(request.feed, verifying, request.channel));
    // What players are offered now: a runner's folder may be empty or stale.
    std::optional<ReleaseId> remote;
    if (request.remote_url) {
        KBO_TRY_ASSIGN(RemoteFeed feed, RemoteFeed::open(*request.remote_url));
        KBO_TRY_ASSIGN(const auto live, feed.live_release(verifying, request.channel));
        if (live) remote = live->id;
    }
    if (request.version_choice == VersionChoice::Next) {
        uint64_t floor = current ? current->id.version : 0;
        if (remote && remote->version > floor) floor = remote->version;
        if (floor == UINT64_MAX) return Error::msg(fill(k_no_next_version, {std::to_string(floor)}));
        manifest.version = floor + 1;
    } else if (current && current->id.version > request.version) {
        return Error::msg(fill(k_version_not_above, {std::to_string(request.version), std::to_string(current->id.version)}));
    }
    // The same version as the remote's is only the retried run of exactly its release.
    if (remote && (remote->version > manifest.version ||
                   (remote->version == manifest.version && !(current && current->id == *remote)))) {
        return Error::msg(k_version_below_remote,
                          {std::to_string(manifest.version), std::to_string(remote->version), *request.remote_url});
    }

    const uint64_t bytes = total_size(sizes);
    {
        Progress progress(progress_out, style, "hashing", files.size(), bytes);
        for (size_t i = 0; i < files.size(); ++i) {
            KBO_TRY_ASSIGN(const OwnedEntry entry, hash_release_file(files[i], sizes[i], progress));
            manifest.files.push_back(entry);
        }
    }
    {
        auto valid = validate_manifest(manifest, request.channel);
        if (!valid.ok()) return launcher_refusal(std::move(valid).error());
    }
    // A retried run: the feed already holds this version with exactly these files. It
    // changes nothing while players still take that release; a dead or dying one is
    // published again as the next version when the studio asked for that.
    if (current && current->id.version == manifest.version) {
        if (current->manifest.files != manifest.files)
            return Error::msg(fill(k_version_other_content, {std::to_string(manifest.version)}));
        const Status window = check_time_window(current->manifest, request.now);
        const bool renew = request.renew_within_days &&
                           (!window.ok() || current->manifest.expires_at - request.now <
                                                *request.renew_within_days * k_seconds_per_day);
        if (!renew) {
            if (!window.ok())
                return Error(window.error()).context(k_live_release_dead, {std::to_string(manifest.version)});
            PublishResult same;
            same.id = current->id;
            same.manifest = current->manifest;
            same.bytes = bytes;
            same.unchanged = true;
            return same;
        }
        if (manifest.version == UINT64_MAX) return Error::msg(k_no_next_version, {std::to_string(manifest.version)});
        ++manifest.version;
    }
    KBO_TRY_ASSIGN(std::string text, manifest_text(manifest));
    bool request_kept = false;
    if (!key) {
        // A request already waiting for this version may be out for signing: a retried
        // run of the same files keeps its exact bytes, and other content replaces it
        // only when asked to, as its signature would then no longer fit.
        const fs::path waiting = request_path(request.feed, manifest.version);
        KBO_TRY_ASSIGN(const bool present, platform::exists(waiting));
        if (present) {
            KBO_TRY_ASSIGN(std::string bytes, read_file_limited(waiting, k_max_manifest_bytes));
            auto parsed = parse_manifest(bytes);
            const bool same = parsed.ok() && parsed->channel == manifest.channel && parsed->files == manifest.files &&
                              check_time_window(*parsed, request.now).ok();
            if (same) {
                text = std::move(bytes);
                request_kept = true;
            } else if (request.waiting == WaitingRequest::Keep) {
                return Error::msg(k_request_waiting, {std::to_string(manifest.version), display_path(waiting)});
            }
        }
    }
    std::optional<VerifiedManifest> verified;
    if (key) {
        std::string signature = key->sign(text);
        auto checked = verify_manifest(text, std::move(signature), verifying, request.channel);
        if (!checked.ok()) return launcher_refusal(std::move(checked).error());
        verified = std::move(checked).value();
    } else {
        // What the signer will sign must read back as this manifest.
        auto read_back = parse_manifest(text);
        if (!read_back.ok() || read_back->files != manifest.files || read_back->version != manifest.version)
            return Error::msg(k_manifest_refused);
    }

    KBO_TRY(ensure_dir(request.feed / k_feed_objects));

    PublishResult result;
    {
        Progress progress(progress_out, style, "copying", files.size(), bytes);
        std::set<std::string> stored;
        for (size_t i = 0; i < files.size(); ++i) {
            const Entry& entry = manifest.files[i];
            if (stored.insert(std::string(entry.sha256)).second) {
                KBO_TRY_ASSIGN(const Stored how, store_object(request.feed, entry, files[i].source, progress));
                ++(how == Stored::Written ? result.objects_written : result.objects_kept);
            } else {
                progress.advance(entry.size);
            }
            progress.file_done();
        }
    }
    (void)platform::sync_dir(request.feed / k_feed_objects);
    KBO_TRY_ASSIGN(const IndexCounts indexes, write_chunk_indexes(request.feed, manifest, style, progress_out));
    result.indexes_written = indexes.written;
    result.indexes_kept = indexes.kept;
    result.bytes = bytes;
    if (!verified) {
        KBO_TRY(ensure_dir(request.feed / k_feed_requests));
        result.request = request_path(request.feed, manifest.version);
        if (!request_kept) KBO_TRY(write_atomic(*result.request, text));
        result.unchanged = request_kept;
        result.id = ReleaseId{manifest.version, sha256_hex(text)};
        result.manifest = std::move(manifest);
        return result;
    }
    KBO_TRY(go_live(request.feed, *verified, current));
    result.id = verified->id;
    result.manifest = std::move(verified->manifest);
    return result;
}

Result<PublishResult> renew(const RenewRequest& request, const SigningKey& key, ProgressStyle style,
                            std::ostream& progress_out) {
    KBO_TRY_ASSIGN(const VerifyingKey verifying, key.verifying_key());
    KBO_TRY(check_dir(request.feed));
    KBO_TRY_ASSIGN(const InstanceLock lock, lock_feed(request.feed));
    KBO_TRY_ASSIGN(const auto current, read_feed_release(request.feed, verifying, request.channel));
    if (!current) return Error::msg(fill(k_nothing_to_renew, {display_path(request.feed)}));
    if (current->id.version == UINT64_MAX)
        return Error::msg(fill(k_no_next_version, {std::to_string(current->id.version)}));
    Manifest manifest = current->manifest;
    manifest.version = current->id.version + 1;
    manifest.issued_at = request.issued_at;
    manifest.expires_at = request.expires_at;
    {
        auto valid = validate_manifest(manifest, request.channel);
        if (valid.ok()) valid = check_time_window(manifest, request.now);
        if (!valid.ok()) return launcher_refusal(std::move(valid).error());
    }
    KBO_TRY(check_objects(request.feed, manifest, style, progress_out));
    KBO_TRY_ASSIGN(std::string text, manifest_text(manifest));
    std::string signature = key.sign(text);
    auto verified = verify_manifest(std::move(text), std::move(signature), verifying, request.channel);
    if (!verified.ok()) return launcher_refusal(std::move(verified).error());
    KBO_TRY(go_live(request.feed, *verified, current));

    PublishResult result;
    result.id = verified->id;
    result.manifest = std::move(verified->manifest);
    result.objects_kept = 0;
    for (const Entry& e : result.manifest.files) result.bytes += e.size;
    return result;
}

Result<PublishResult> commit(const CommitRequest& request, const VerifyingKey& key, ProgressStyle style,
                             std::ostream& progress_out) {
    KBO_TRY(check_dir(request.feed));
    KBO_TRY_ASSIGN(const InstanceLock lock, lock_feed(request.feed));
    auto read = [](const fs::path& path, uint64_t limit) -> Result<std::string> {
        KBO_TRY_ASSIGN(platform::File file, open_checked(path));
        return read_limited(std::move(file), limit);
    };
    KBO_TRY_ASSIGN(std::string bytes, read(request.request, k_max_manifest_bytes));
    KBO_TRY_ASSIGN(std::string signature, read(request.signature, k_max_signature_bytes));
    auto checked = verify_manifest(std::move(bytes), std::move(signature), key, request.channel);
    if (!checked.ok()) return std::move(checked).error().context(k_signature_refused);
    VerifiedManifest verified = std::move(checked).value();
    {
        auto window = check_time_window(verified.manifest, request.now);
        if (!window.ok()) return launcher_refusal(std::move(window).error());
    }
    KBO_TRY_ASSIGN(const auto current, read_feed_release(request.feed, key, request.channel));
    PublishResult result;
    for (const Entry& e : verified.manifest.files) result.bytes += e.size;
    if (current && current->id.version >= verified.id.version) {
        if (current->id == verified.id) {
            result.id = current->id;
            result.manifest = current->manifest;
            result.unchanged = true;
            return result;
        }
        if (current->id.version == verified.id.version)
            return Error::msg(fill(k_version_other_content, {std::to_string(verified.id.version)}));
        return Error::msg(
            fill(k_version_not_above, {std::to_string(verified.id.version), std::to_string(current->id.version)}));
    }
    KBO_TRY(check_objects(request.feed, verified.manifest, style, progress_out));
    KBO_TRY(go_live(request.feed, verified, current));
    // The request of this release in the feed has served its purpose.
    const fs::path pending = request_path(request.feed, verified.id.version);
    if (auto same = platform::exists(pending); same.ok() && *same) {
        auto pending_bytes = read(pending, k_max_manifest_bytes);
        if (pending_bytes.ok() && *pending_bytes == verified.manifest_bytes()) (void)platform::remove_file(pending);
    }
    result.id = verified.id;
    result.manifest = std::move(verified.manifest);
    return result;
}

}  // namespace

Error launcher_refusal(Error error) {
    const std::string& why = error.innermost();
    std::optional<std::string_view> limit;
    const std::string_view size_rule = k_file_size_invalid.substr(0, k_file_size_invalid.find("{}"));
    if (why.rfind(size_rule, 0) == 0) limit = k_limit_file_size;
    else if (why == k_total_size_exceeded) limit = k_limit_release_size;
    else if (why == k_too_many_files) limit = k_limit_file_count;
    if (limit) error = std::move(error).context(*limit);
    return std::move(error).context(k_manifest_refused);
}

// Keeps three outcomes apart: no manifest.json gives an empty optional, a release that verifies is
// returned, and anything else is an error. Callers rely on this to tell a new feed from a broken
// one.
Result<std::optional<VerifiedManifest>> read_feed_release(const fs::path& feed, const VerifyingKey& key,
                                                          std::string_view channel) {
    using Out = std::optional<VerifiedManifest>;
    const fs::path manifest_path = feed / k_manifest_file;
    KBO_TRY_ASSIGN(const bool present, platform::exists(manifest_path));
    if (!present) return Out();
    auto read = [&]() -> Result<VerifiedManifest> {
        KBO_TRY_ASSIGN(std::string bytes, read_file_limited(manifest_path, k_max_manifest_bytes));
        // The name comes from the bytes just read, not from a second look at the file, so manifest
        // and signature belong together even if manifest.json is replaced meanwhile.
        const fs::path sig_path = signature_path(feed, sha256_hex(bytes));
        auto signature = read_file_limited(sig_path, k_max_signature_bytes);
        if (!signature.ok()) return std::move(signature).error().context(k_feed_signature_unreadable, {display_path(sig_path)});
        return verify_manifest(std::move(bytes), std::move(signature).value(), key, channel);
    }();
    if (!read.ok()) return std::move(read).error().context(k_feed_current_unverified);
    return Out(std::move(read).value());
}

Result<PublishResult> publish_release(const PublishRequest& request, const SigningKey& key, ProgressStyle style,
                                      std::ostream& progress_out) {
    auto run = [&]() -> Result<PublishResult> {
        KBO_TRY_ASSIGN(const VerifyingKey verifying, key.verifying_key());
        return publish(request, &key, verifying, style, progress_out);
    };
    return run().context(k_publish_failed);
}

Result<PublishResult> prepare_release(const PublishRequest& request, const VerifyingKey& key, ProgressStyle style,
                                      std::ostream& progress_out) {
    return publish(request, nullptr, key, style, progress_out).context(k_publish_failed);
}

Result<PublishResult> renew_release(const RenewRequest& request, const SigningKey& key, ProgressStyle style,
                                    std::ostream& progress_out) {
    return renew(request, key, style, progress_out).context(k_publish_failed);
}

Result<PublishResult> commit_release(const CommitRequest& request, const VerifyingKey& key, ProgressStyle style,
                                     std::ostream& progress_out) {
    return commit(request, key, style, progress_out).context(k_publish_failed);
}

fs::path request_path(const fs::path& feed, uint64_t version) {
    return feed / k_feed_requests / fill(k_record_name, {std::to_string(version)});
}

Result<FeedReport> check_feed(const fs::path& feed, const VerifyingKey& key, std::string_view channel, uint64_t now,
                              ProgressStyle style, std::ostream& progress_out) {
    KBO_TRY(check_dir(feed));
    KBO_TRY_ASSIGN(auto release, read_feed_release(feed, key, channel));
    if (!release) {
        return Error::msg(k_file_missing, {display_path(feed / k_manifest_file)})
            .context(k_feed_current_unverified);
    }
    FeedReport report{std::move(*release), ok(), 0, 0, {}, 0, {}, {}};
    report.time_window = check_time_window(report.release.manifest, now);

    // One check per distinct object; the first entry that names it stands for it.
    std::unordered_map<std::string, const Entry*> objects;
    std::vector<const Entry*> order;
    uint64_t bytes = 0;
    for (const Entry& entry : report.release.manifest.files) {
        if (objects.emplace(entry.sha256, &entry).second) {
            order.push_back(&entry);
            bytes += entry.size;  // validate_manifest bounds the total to 8 GiB
        }
    }
    Progress progress(progress_out, style, "checking", order.size(), bytes);
    for (const Entry* entry : order) {
        auto checked = check_object_and_index(feed, *entry);
        if (!checked.ok())
            report.bad_objects.push_back(std::move(checked).error().context(k_bad_object, {object_name(entry->sha256), entry->path}));
        else if (*checked == IndexState::Matches)
            ++report.indexes;
        else if (*checked == IndexState::Wrong)
            report.bad_indexes.push_back(wrong_index(entry->sha256, entry->path));
        else if (*checked == IndexState::Missing)
            report.missing_indexes.push_back(std::string(entry->sha256));
        progress.advance(entry->size);
        progress.file_done();
    }
    progress.finish();
    report.objects = order.size();
    report.bytes = bytes;
    return report;
}

}  // namespace kbo::release_tool
