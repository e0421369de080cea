#include "push.h"

#include <chrono>
#include <thread>

#include "common/text.h"
#include "feed_records.h"
#include "files/safe_files.h"
#include "manifest/release.h"
#include "platform/bound_child.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "remote_feed.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

using platform::NativeString;
using platform::utf8_to_native;

// "remote:" and "remote:path/" take the name as it is; "remote:path" takes a "/".
std::string remote_join(std::string_view remote, std::string_view name) {
    std::string joined(remote);
    if (!joined.empty() && joined.back() != ':' && joined.back() != '/') joined += '/';
    return joined + std::string(name);
}

std::vector<NativeString> words(std::initializer_list<std::string_view> list) {
    std::vector<NativeString> out;
    for (const std::string_view w : list) out.push_back(utf8_to_native(w));
    return out;
}

void append(std::vector<NativeString>& to, const std::vector<NativeString>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// No interactive prompts, never a temporary file of an interrupted run.
std::vector<NativeString> common_args() {
    return {utf8_to_native("--ask-password=false"), utf8_to_native("--exclude"),
            utf8_to_native(std::string(k_temp_prefix) + "*")};
}

// Names are content digests, so a checksum that differs is a damaged or cut copy; where
// the remote offers no hash rclone falls back to the size, and the download check after
// the upload catches the rest.
PushStep folder_step(const fs::path& feed, std::string_view remote, std::string_view folder, std::string_view cache,
                     const std::vector<NativeString>& extra) {
    PushStep step{std::string(folder) + "/", words({"copy"})};
    step.args.push_back((feed / folder).native());
    step.args.push_back(utf8_to_native(remote_join(remote, folder)));
    append(step.args, words({"--checksum", "--header-upload", cache}));
    append(step.args, common_args());
    append(step.args, extra);
    return step;
}

// One named file, copied whatever the remote holds under its name.
PushStep file_step(const fs::path& feed, std::string_view remote, std::string_view name, std::string_view cache,
                   const std::vector<NativeString>& extra) {
    PushStep step{std::string(name), words({"copyto"})};
    step.args.push_back((feed / utf8_to_native(name)).native());
    step.args.push_back(utf8_to_native(remote_join(remote, name)));
    // rclone refuses filters for a single file, and it is never a temporary one.
    append(step.args, words({"--ignore-times", "--header-upload", cache, "--ask-password=false"}));
    append(step.args, extra);
    return step;
}

Status run_rclone(const fs::path& rclone, const PushStep& step, std::string_view failed_context) {
    auto started = platform::BoundChild::spawn(rclone, step.args);
    if (!started.ok()) return std::move(started).error().context(k_rclone_not_started, {display_path(rclone)});
    KBO_TRY_ASSIGN(const uint32_t code, started->wait_exit());
    if (code != 0) return Error::msg(k_rclone_failed, {std::to_string(code), step.what}).context(failed_context);
    return ok();
}

// "rclone serve http" over the remote on a loopback port, for reading it through the
// launcher's transport where the studio gave no address of its own.
struct ServedRemote {
    platform::BoundChild server;
    std::string url;
};

Result<ServedRemote> serve_remote(const PushRequest& request, const std::vector<NativeString>& extra) {
    using Clock = std::chrono::steady_clock;
    // Another process may take the probed port before rclone binds it: rclone then
    // ends at once, and another port is tried.
    constexpr int k_attempts = 3;
    uint32_t last_code = 0;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        KBO_TRY_ASSIGN(const uint16_t port, platform::probe_free_loopback_port());
        const std::string address = "127.0.0.1:" + std::to_string(port);
        std::vector<NativeString> args = words({"serve", "http", request.remote, "--addr", address, "--read-only",
                                                "--ask-password=false", "--quiet"});
        append(args, extra);
        auto started = platform::BoundChild::spawn(request.rclone, args);
        if (!started.ok())
            return std::move(started).error().context(k_rclone_not_started, {display_path(request.rclone)});
        const auto deadline = Clock::now() + std::chrono::seconds(k_serve_start_seconds);
        while (Clock::now() < deadline) {
            KBO_TRY_ASSIGN(const auto woke, platform::wait_any(started->process(), nullptr, 50));
            if (woke == platform::WakeReason::ProcessEnded) break;
            KBO_TRY_ASSIGN(const bool listening, platform::loopback_port_accepts(port));
            if (listening) return ServedRemote{std::move(started).value(), "http://" + address + "/"};
        }
        KBO_TRY_ASSIGN(const auto state, platform::wait_any(started->process(), nullptr, 0));
        if (state != platform::WakeReason::ProcessEnded)
            return Error::msg(k_rclone_serve_silent, {request.remote, std::to_string(k_serve_start_seconds)});
        KBO_TRY_ASSIGN(last_code, started->wait_exit());
    }
    return Error::msg(k_rclone_serve_failed, {request.remote, std::to_string(last_code)});
}

}  // namespace

std::vector<NativeString> rclone_progress_args(ProgressStyle style) {
    switch (style) {
        case ProgressStyle::Terminal:
            return words({"--stats", "1s", "--stats-one-line", "--stats-log-level", "NOTICE"});
        case ProgressStyle::Lines:
            return words({"--stats", "5s", "--stats-one-line", "--stats-log-level", "NOTICE"});
        case ProgressStyle::Silent:
            break;
    }
    return words({"--quiet"});
}

std::vector<PushStep> push_plan(const fs::path& feed, std::string_view remote, const std::vector<NativeString>& extra) {
    std::vector<PushStep> plan;
    plan.push_back(folder_step(feed, remote, k_feed_objects, k_cache_immutable, extra));
    plan.push_back(folder_step(feed, remote, k_feed_chunks, k_cache_immutable, extra));
    plan.push_back(folder_step(feed, remote, k_feed_signatures, k_cache_short, extra));
    plan.push_back(folder_step(feed, remote, k_feed_releases, k_cache_immutable, extra));
    // A new manifest may have the old one's size and time: it is always copied.
    plan.push_back(file_step(feed, remote, k_manifest_file, k_cache_short, extra));
    return plan;
}

Result<PushResult> push_feed(const PushRequest& request, const VerifyingKey& key, ProgressStyle style,
                             std::ostream& progress_out) {
    PushResult result;
    // No writing run may change the feed while it is checked and uploaded.
    KBO_TRY(check_dir(request.feed));
    KBO_TRY_ASSIGN(const InstanceLock lock, lock_feed(request.feed));
    {
        KBO_TRY_ASSIGN(result.checked, check_feed(request.feed, key, request.channel, request.now, style, progress_out));
        if (!result.checked.clean()) {
            Error refused = Error::msg(k_push_refused);
            if (!result.checked.time_window.ok()) refused = result.checked.time_window.error().context(k_push_refused);
            else if (!result.checked.bad_objects.empty())
                refused = result.checked.bad_objects.front().context(k_push_refused);
            else if (!result.checked.bad_indexes.empty())
                refused = result.checked.bad_indexes.front().context(k_push_refused);
            return refused;
        }
    }
    const VerifiedManifest& local = result.checked.release;
    std::vector<NativeString> extra;
    for (const std::string& option : request.rclone_options) extra.push_back(utf8_to_native(option));

    // The remote as players see it: through the studio's address, or rclone's own
    // server. rclone's server keeps the folder listings it has read, so each look at
    // the remote after an upload gets a server of its own: listing objects/ once per
    // server, not once per object.
    struct Reader {
        std::optional<ServedRemote> served;
        std::optional<RemoteFeed> feed;
    };
    auto open_reader = [&](Reader& reader) -> Status {
        reader.feed.reset();
        reader.served.reset();
        if (!request.url) {
            KBO_TRY_ASSIGN(ServedRemote started, serve_remote(request, extra));
            reader.served.emplace(std::move(started));
        }
        KBO_TRY_ASSIGN(RemoteFeed opened, RemoteFeed::open(request.url ? *request.url : reader.served->url));
        reader.feed.emplace(std::move(opened));
        return ok();
    };
    auto fresh_look = [&](Reader& reader) -> Status { return request.url ? ok() : open_reader(reader); };
    Reader reader;
    if (auto opened = open_reader(reader); !opened.ok()) return std::move(opened).error().context(k_push_remote_unread);
    RemoteFeed* remote = &*reader.feed;
    {
        auto before = remote->live_release(key, request.channel);
        // A remote whose manifest.json is damaged (or signed by another key) offers
        // players nothing: a deliberate push may replace it.
        if (!before.ok() && request.rollback == Rollback::Refuse)
            return std::move(before).error().context(k_push_remote_unverified);
        if (before.ok() && *before) {
            const ReleaseId& theirs = (*before)->id;
            result.remote_before = theirs;
            auto not_older = check_not_older(theirs, local.id);
            if (!not_older.ok() && request.rollback == Rollback::Refuse) {
                return std::move(not_older).error().context(
                    k_push_rollback, {std::to_string(theirs.version), theirs.sha256, std::to_string(local.id.version),
                                      local.id.sha256, std::to_string(theirs.version)});
            }
        }
    }

    std::vector<NativeString> reporting = rclone_progress_args(style);
    if (request.mode == PushMode::DryRun) {
        // rclone names every file it would copy; nothing is written.
        reporting = words({"--dry-run"});
    }
    append(reporting, extra);
    KBO_TRY_ASSIGN(const bool has_records, platform::exists(request.feed / k_feed_releases));
    KBO_TRY_ASSIGN(const bool has_chunks, platform::exists(request.feed / k_feed_chunks));
    const std::vector<PushStep> plan = push_plan(request.feed, request.remote, reporting);
    for (const PushStep& step : plan) {
        // A feed written before records (or chunk indexes) were kept has none to upload.
        if (!has_records && step.what == std::string(k_feed_releases) + "/") continue;
        if (!has_chunks && step.what == std::string(k_feed_chunks) + "/") continue;
        const bool manifest = step.what == k_manifest_file;
        if (manifest && request.mode == PushMode::Upload) {
            // What players will download is checked before they are offered it: a copy
            // the remote holds wrong is uploaded again, once.
            KBO_TRY(fresh_look(reader));
            remote = &*reader.feed;
            const std::vector<const Entry*> objects = distinct_objects(local.manifest);
            uint64_t bytes = 0;
            for (const Entry* entry : objects) bytes += entry->size;
            Progress progress(progress_out, style, "checking the remote", objects.size(), bytes);
            for (const Entry* entry : objects) {
                ++result.objects_checked;
                const Status fine = remote->check_object(*entry);
                progress.advance(entry->size);
                progress.file_done();
                if (fine.ok()) continue;
                const std::string name = feed_object_path(entry->sha256);
                KBO_TRY(run_rclone(request.rclone, file_step(request.feed, request.remote, name, k_cache_immutable, reporting),
                                   k_push_incomplete));
                KBO_TRY(fresh_look(reader));
                remote = &*reader.feed;
                auto again = remote->check_object(*entry);
                if (!again.ok()) return std::move(again).error().context(k_push_object_damaged).context(k_push_incomplete);
                result.repaired.push_back(name);
            }
            progress.finish();
        }
        KBO_TRY(run_rclone(request.rclone, step, manifest ? k_push_manifest_failed : k_push_incomplete));
        result.uploaded.push_back(step.what);
    }
    if (request.mode == PushMode::DryRun) return result;
    KBO_TRY(fresh_look(reader));
    KBO_TRY_ASSIGN(const auto served_manifest, reader.feed->live_manifest_bytes());
    if (!served_manifest || *served_manifest != local.manifest_bytes()) return Error::msg(k_push_manifest_differs);
    return result;
}

}  // namespace kbo::release_tool
