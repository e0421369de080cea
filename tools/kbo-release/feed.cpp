#include "feed.h"

#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/text.h"
#include "files/hashing.h"
#include "files/new_file.h"
#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "release_folder.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

fs::path signature_path(const fs::path& feed, std::string_view id) {
    return feed / k_feed_signatures / (std::string(id) + std::string(k_signature_suffix));
}

fs::path object_path(const fs::path& feed, std::string_view digest) {
    return feed / k_feed_objects / std::string(digest);
}

std::string object_name(std::string_view digest) { return feed_object_path(digest); }

// A source that reports what it hands on.
class CountingSource final : public ByteSource {
public:
    CountingSource(ByteSource& inner, Progress& progress) : m_inner(inner), m_progress(progress) {}
    Result<size_t> read(std::span<unsigned char> buffer) override {
        auto n = m_inner.read(buffer);
        if (n.ok()) m_progress.advance(*n);
        return n;
    }

private:
    ByteSource& m_inner;
    Progress& m_progress;
};

enum class Stored { Written, Kept };

// objects/<sha256> from `source`: an existing object must already match the entry; a
// new one is written to a sibling temporary file while it is checked against the
// entry, flushed and renamed into place, so a reader finds either no object or a
// complete one.
Result<Stored> store_object(const fs::path& feed, const Entry& entry, const fs::path& source, Progress& progress) {
    const fs::path target = object_path(feed, entry.sha256);
    KBO_TRY_ASSIGN(const bool present, platform::exists(target));
    if (present) {
        auto verified = verify_file(target, entry);
        if (!verified.ok()) return std::move(verified).error().context(k_object_mismatch, {object_name(entry.sha256)});
        progress.advance(entry.size);
        return Stored::Kept;
    }
    KBO_TRY_ASSIGN(NewFile out, NewFile::replacing(target));
    auto written = [&]() -> Status {
        KBO_TRY_ASSIGN(platform::File in, open_checked(source));
        FileSource file_source(std::move(in));
        CountingSource counted(file_source, progress);
        KBO_TRY(stream_verified(counted, out.file(), entry));
        return out.keep();
    }();
    if (!written.ok()) return std::move(written).error().context(k_object_not_written, {object_name(entry.sha256)});
    return Stored::Written;
}

uint64_t total_size(const std::vector<uint64_t>& sizes) {
    uint64_t total = 0;
    for (const uint64_t s : sizes) total = s > UINT64_MAX - total ? UINT64_MAX : total + s;
    return total;
}

Result<PublishResult> publish(const PublishRequest& request, const SigningKey& key, ProgressStyle style,
                              std::ostream& progress_out) {
    KBO_TRY_ASSIGN(const VerifyingKey verifying, key.verifying_key());

    Manifest manifest;
    manifest.format = k_manifest_format;
    manifest.channel = request.channel;
    manifest.version = request.version;
    manifest.issued_at = request.issued_at;
    manifest.expires_at = request.expires_at;

    // Everything that can be decided without reading file contents comes first, so a
    // bad release folder or version fails at once and before the feed is touched.
    KBO_TRY_ASSIGN(const std::vector<ReleaseFile> files, scan_release_folder(request.release));
    KBO_TRY_ASSIGN(const std::vector<uint64_t> sizes, release_file_sizes(files));
    {
        auto valid = validate_manifest(sized_manifest(manifest, files, sizes), request.channel);
        if (!valid.ok()) return std::move(valid).error().context(k_manifest_refused);
        auto window = check_time_window(manifest, request.now);
        if (!window.ok()) return std::move(window).error().context(k_manifest_refused);
    }
    // A missing feed folder is a new feed, created once everything has been checked.
    KBO_TRY_ASSIGN(const bool feed_exists, platform::exists(request.feed));
    if (feed_exists) KBO_TRY(check_dir(request.feed));
    KBO_TRY_ASSIGN(const auto current, read_feed_release(request.feed, verifying, request.channel));
    if (current && current->id.version >= request.version)
        return Error::msg(k_version_not_above, {std::to_string(request.version), std::to_string(current->id.version)});

    const uint64_t bytes = total_size(sizes);
    {
        Progress progress(progress_out, style, "hashing", files.size(), bytes);
        for (size_t i = 0; i < files.size(); ++i) {
            KBO_TRY_ASSIGN(Entry entry, hash_release_file(files[i], sizes[i], progress));
            manifest.files.push_back(std::move(entry));
        }
    }
    {
        auto valid = validate_manifest(manifest, request.channel);
        if (!valid.ok()) return std::move(valid).error().context(k_manifest_refused);
    }
    KBO_TRY_ASSIGN(std::string text, manifest_text(manifest));
    std::string signature = key.sign(text);
    auto verified = verify_manifest(std::move(text), std::move(signature), verifying, request.channel);
    if (!verified.ok()) return std::move(verified).error().context(k_manifest_refused);

    KBO_TRY(ensure_dir(request.feed));
    KBO_TRY(ensure_dir(request.feed / k_feed_objects));
    KBO_TRY(ensure_dir(request.feed / k_feed_signatures));

    PublishResult result;
    {
        Progress progress(progress_out, style, "copying", files.size(), bytes);
        std::set<std::string> stored;
        for (size_t i = 0; i < files.size(); ++i) {
            const Entry& entry = manifest.files[i];
            if (stored.insert(entry.sha256).second) {
                KBO_TRY_ASSIGN(const Stored how, store_object(request.feed, entry, files[i].source, progress));
                ++(how == Stored::Written ? result.objects_written : result.objects_kept);
            } else {
                progress.advance(entry.size);
            }
            progress.file_done();
        }
    }
    (void)platform::sync_dir(request.feed / k_feed_objects);
    KBO_TRY(write_atomic(signature_path(request.feed, verified->id.sha256), verified->signature));
    KBO_TRY(write_atomic(request.feed / k_manifest_file, verified->manifest_bytes));

    result.id = verified->id;
    result.manifest = std::move(verified->manifest);
    result.bytes = bytes;
    return result;
}

}  // namespace

Result<std::optional<VerifiedManifest>> read_feed_release(const fs::path& feed, const VerifyingKey& key,
                                                          std::string_view channel) {
    using Out = std::optional<VerifiedManifest>;
    const fs::path manifest_path = feed / k_manifest_file;
    KBO_TRY_ASSIGN(const bool present, platform::exists(manifest_path));
    if (!present) return Out();
    auto read = [&]() -> Result<VerifiedManifest> {
        KBO_TRY_ASSIGN(std::string bytes, read_file_limited(manifest_path, k_max_manifest_bytes));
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
    return publish(request, key, style, progress_out).context(k_publish_failed);
}

Result<FeedReport> check_feed(const fs::path& feed, const VerifyingKey& key, std::string_view channel, uint64_t now,
                              ProgressStyle style, std::ostream& progress_out) {
    KBO_TRY(check_dir(feed));
    KBO_TRY_ASSIGN(auto release, read_feed_release(feed, key, channel));
    if (!release) {
        return Error::msg(k_file_missing, {display_path(feed / k_manifest_file)})
            .context(k_feed_current_unverified);
    }
    FeedReport report{std::move(*release), ok(), 0, 0, {}};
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
        auto checked = verify_file(object_path(feed, entry->sha256), *entry);
        if (!checked.ok())
            report.bad_objects.push_back(std::move(checked).error().context(k_bad_object, {object_name(entry->sha256), entry->path}));
        progress.advance(entry->size);
        progress.file_done();
    }
    progress.finish();
    report.objects = order.size();
    report.bytes = bytes;
    return report;
}

}  // namespace kbo::release_tool
