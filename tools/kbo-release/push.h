#pragma once
// Uploading a feed folder to a static host or object store through rclone, in the
// order that keeps the live copy consistent: objects, then signatures, then the
// release records, and manifest.json last. Nothing is ever deleted on the remote side.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feed.h"
#include "platform/native.h"

namespace kbo::release_tool {

constexpr std::string_view k_rclone = "rclone";
constexpr std::string_view k_rclone_missing = "rclone was not found (install the Debian package rclone, or give --rclone)";
constexpr std::string_view k_rclone_not_started = "cannot start {}";
constexpr std::string_view k_rclone_failed = "rclone ended with exit code {} while uploading {}";
constexpr std::string_view k_push_refused = "the feed would not update cleanly; nothing was uploaded";
constexpr std::string_view k_push_incomplete = "manifest.json was not uploaded: the remote still offers its previous release";
constexpr std::string_view k_push_manifest_failed = "the remote's manifest.json may be missing or old; push again";

// One rclone run of a push: what it uploads, and its arguments after the program name.
struct PushStep {
    std::string what;
    std::vector<platform::NativeString> args;
};

// The rclone runs that upload `feed` to `remote` (an rclone remote such as "s3:bucket/feed"
// or ":webdav,url=https://host/feed:"), in order: objects/ and signatures/ (compared by
// size only: their names are their content), releases/, then manifest.json copied
// unconditionally. Temporary files are never included.
std::vector<PushStep> push_plan(const std::filesystem::path& feed, std::string_view remote);

struct PushRequest {
    std::filesystem::path feed;
    std::string remote;
    std::filesystem::path rclone;  // the rclone program
    std::string channel;
    uint64_t now = 0;
};

struct PushResult {
    FeedReport checked;
    std::vector<std::string> uploaded;  // the steps that ran, in order
};

// Checks the feed as verify does (it must be clean), then runs the plan's steps one
// after another; the first failing step ends the push, so manifest.json is uploaded
// only after everything it names is on the remote.
Result<PushResult> push_feed(const PushRequest& request, const VerifyingKey& key, ProgressStyle style,
                             std::ostream& progress_out);

}  // namespace kbo::release_tool
