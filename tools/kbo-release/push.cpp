#include "push.h"

#include "common/text.h"
#include "feed_records.h"
#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/process.h"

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

// Quiet apart from errors, no interactive prompts, and never a temporary file of an
// interrupted run.
std::vector<NativeString> common_args() {
    return {utf8_to_native("--quiet"), utf8_to_native("--ask-password=false"), utf8_to_native("--exclude"),
            utf8_to_native(std::string(k_temp_prefix) + "*")};
}

PushStep folder_step(const fs::path& feed, std::string_view remote, std::string_view folder, bool size_only) {
    PushStep step{std::string(folder) + "/", {utf8_to_native("copy")}};
    step.args.push_back((feed / std::string(folder)).native());
    step.args.push_back(utf8_to_native(remote_join(remote, folder)));
    // A size that differs also catches an upload that was cut short.
    if (size_only) step.args.push_back(utf8_to_native("--size-only"));
    for (NativeString& a : common_args()) step.args.push_back(std::move(a));
    return step;
}

}  // namespace

std::vector<PushStep> push_plan(const fs::path& feed, std::string_view remote) {
    std::vector<PushStep> plan;
    plan.push_back(folder_step(feed, remote, k_feed_objects, true));
    plan.push_back(folder_step(feed, remote, k_feed_signatures, true));
    plan.push_back(folder_step(feed, remote, k_feed_releases, false));
    // A new manifest may have the old one's size and time: it is always copied.
    PushStep manifest{std::string(k_manifest_file), {utf8_to_native("copyto")}};
    manifest.args.push_back((feed / std::string(k_manifest_file)).native());
    manifest.args.push_back(utf8_to_native(remote_join(remote, k_manifest_file)));
    manifest.args.push_back(utf8_to_native("--ignore-times"));
    // One named file: rclone refuses filters here, and it is never a temporary one.
    for (const char* a : {"--quiet", "--ask-password=false"}) manifest.args.push_back(utf8_to_native(a));
    plan.push_back(std::move(manifest));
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
            Error refused = Error::msg(std::string(k_push_refused));
            if (!result.checked.time_window.ok()) refused = result.checked.time_window.error().context(std::string(k_push_refused));
            else if (!result.checked.bad_objects.empty())
                refused = result.checked.bad_objects.front().context(std::string(k_push_refused));
            return refused;
        }
    }
    KBO_TRY_ASSIGN(const bool has_records, platform::exists(request.feed / std::string(k_feed_releases)));
    for (const PushStep& step : push_plan(request.feed, request.remote)) {
        // A feed written before records were kept has none to upload.
        if (!has_records && step.what == std::string(k_feed_releases) + "/") continue;
        auto started = platform::Process::spawn(request.rclone, step.args, {});
        if (!started.ok())
            return std::move(started).error().context(fill(k_rclone_not_started, {display_path(request.rclone)}));
        KBO_TRY_ASSIGN(const uint32_t code, started->wait_exit());
        if (code != 0) {
            Error failed = Error::msg(fill(k_rclone_failed, {std::to_string(code), step.what}));
            return std::move(failed).context(std::string(step.what == k_manifest_file ? k_push_manifest_failed : k_push_incomplete));
        }
        result.uploaded.push_back(step.what);
    }
    return result;
}

}  // namespace kbo::release_tool
