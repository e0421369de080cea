#pragma once
// Uploading a feed folder to a static host or object store through rclone, in the
// order that keeps the live copy consistent: objects (and chunk indexes), then
// signatures, then the release records, and manifest.json last. Nothing is ever
// deleted on the remote side. Before anything is uploaded the remote's live release is
// read as players read it, and a push that would take players back is refused; before
// manifest.json goes up, every object of the release is downloaded from the remote and
// checked against its SHA-256.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feed.h"
#include "platform/native.h"
#include "progress.h"

namespace kbo::release_tool {

constexpr std::string_view k_rclone = "rclone";
constexpr std::string_view k_rclone_missing = "rclone was not found (install the Debian package rclone, or give --rclone)";
constexpr std::string_view k_rclone_not_started = "cannot start {}";
constexpr std::string_view k_rclone_failed = "rclone ended with exit code {} while uploading {}";
constexpr std::string_view k_push_refused = "the feed would not update cleanly; nothing was uploaded";
constexpr std::string_view k_push_incomplete = "manifest.json was not uploaded: the remote still offers its previous release";
constexpr std::string_view k_push_manifest_failed = "the remote's manifest.json may be missing or old; push again";
constexpr std::string_view k_push_rollback =
    "the remote offers release {} (manifest sha256 {}); pushing release {} (manifest sha256 {}) would take every "
    "player back, and launchers refuse it: publish a version above {}, or give --force for a deliberate rollback";
constexpr std::string_view k_push_remote_unread = "cannot read the remote's live release; nothing was uploaded";
constexpr std::string_view k_push_remote_unverified =
    "the remote's live release does not verify; nothing was uploaded (--force pushes over it)";
constexpr std::string_view k_rclone_serve_failed = "rclone could not serve the remote {} for reading (exit code {})";
constexpr std::string_view k_rclone_serve_silent = "rclone did not serve the remote {} for reading within {} seconds";
constexpr std::string_view k_push_object_damaged = "the remote's copy of an object is wrong after it was uploaded again";
constexpr std::string_view k_push_manifest_differs =
    "the remote serves another manifest.json than the one just uploaded (a cache in front of it?)";

// Cache-Control of what a feed changes in place (manifest.json) or soon replaces
// (signatures of a new manifest), and of what never changes under its name.
constexpr std::string_view k_cache_short = "Cache-Control: max-age=60";
constexpr std::string_view k_cache_immutable = "Cache-Control: max-age=31536000, immutable";

// How long rclone may take to serve a remote for reading before push gives up.
constexpr uint32_t k_serve_start_seconds = 20;

// Whether push refuses to take the remote's live release back (a lower version, or the
// same version with other bytes), or does so deliberately.
enum class Rollback { Refuse, Allow };
// Whether push uploads, or only lists what it would upload.
enum class PushMode { Upload, DryRun };

// One rclone run of a push: what it uploads, and its arguments after the program name.
struct PushStep {
    std::string what;
    std::vector<platform::NativeString> args;
};

// How rclone reports while it uploads: redrawn progress (a terminal), a line every few
// seconds (a log), or nothing but errors.
std::vector<platform::NativeString> rclone_progress_args(ProgressStyle style);

// The rclone runs that upload `feed` to `remote` (an rclone remote such as "s3:bucket/feed"
// or ":webdav,url='https://host/feed/':"), in order: objects/ (and chunks/ when the feed
// has chunk indexes), signatures/ and releases/ (compared by checksum where the remote
// offers one, by size otherwise), then manifest.json copied unconditionally, each with
// its Cache-Control. Temporary files are never included. `extra` goes to every run.
std::vector<PushStep> push_plan(const std::filesystem::path& feed, std::string_view remote,
                                const std::vector<platform::NativeString>& extra);

struct PushRequest {
    std::filesystem::path feed;
    std::string remote;
    std::filesystem::path rclone;  // the rclone program
    std::string channel;
    uint64_t now = 0;
    // The address players fetch the feed from; without it the remote is read through
    // "rclone serve http" on the loopback address.
    std::optional<std::string> url;
    Rollback rollback = Rollback::Refuse;
    PushMode mode = PushMode::Upload;
    std::vector<std::string> rclone_options;  // given after "--"
};

struct PushResult {
    FeedReport checked;
    std::optional<ReleaseId> remote_before;  // the remote's live release before the push
    std::vector<std::string> uploaded;       // the steps that ran, in order
    size_t objects_checked = 0;              // downloaded from the remote and hashed
    std::vector<std::string> repaired;       // objects the remote had wrong, uploaded again
};

// Checks the feed as verify does (it must be clean) under the feed lock, reads the
// remote's live release and refuses a rollback, then runs the plan's steps one after
// another; the first failing step ends the push, so manifest.json is uploaded only after
// everything it names is on the remote and has been downloaded and checked. rclone runs
// in a process group of its own that ends with the tool.
Result<PushResult> push_feed(const PushRequest& request, const VerifyingKey& key, ProgressStyle style,
                             std::ostream& progress_out);

}  // namespace kbo::release_tool
