#pragma once
// A feed folder: writing a signed release into it, and checking it the way the
// launcher reads it.
//
// The feed's layout is the launcher's own (manifest/layout.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manifest/layout.h"
#include "manifest/release.h"
#include "progress.h"
#include "signing_key.h"

namespace kbo::release_tool {

constexpr std::string_view k_feed_current_unverified = "the feed's current manifest.json cannot be verified";
constexpr std::string_view k_feed_signature_unreadable = "cannot read the signature {}";
constexpr std::string_view k_version_not_above = "version {} is not above the feed's current version {}";
constexpr std::string_view k_manifest_refused = "the launcher would refuse this release";
constexpr std::string_view k_object_mismatch = "the existing object {} does not match its name (remove it and publish again)";
constexpr std::string_view k_object_not_written = "cannot write the object {}";
constexpr std::string_view k_publish_failed = "nothing was published";
constexpr std::string_view k_bad_object = "object {} of {}";

// What publishing is asked to do. Times are whole seconds since 1970.
struct PublishRequest {
    std::filesystem::path release;
    std::filesystem::path feed;
    std::string channel;
    uint64_t version = 0;
    uint64_t issued_at = 0;
    uint64_t expires_at = 0;
    uint64_t now = 0;
};

struct PublishResult {
    ReleaseId id;
    Manifest manifest;
    size_t objects_written = 0;
    size_t objects_kept = 0;
    uint64_t bytes = 0;  // the release's total size
};

// The feed's current release read as the launcher fetches it: manifest.json within
// 4 MiB, signatures/<id>.sig within 64 bytes, then verify_manifest with `key` and
// `channel`. None when the feed has no manifest.json yet.
Result<std::optional<VerifiedManifest>> read_feed_release(const std::filesystem::path& feed, const VerifyingKey& key,
                                                          std::string_view channel);

// Writes the release folder into the feed: the folder is scanned and checked with the
// launcher's rules, its version must be above the feed's current one, the manifest must
// pass validate_manifest, check_time_window at `now`, and verify_manifest once signed.
// Objects are copied (an existing one is kept after its digest is checked), then the
// signature, and manifest.json last, each atomically. On failure manifest.json is
// unchanged; objects already written stay, as they are named by their content.
Result<PublishResult> publish_release(const PublishRequest& request, const SigningKey& key, ProgressStyle style,
                                      std::ostream& progress_out);

// What check_feed found.
struct FeedReport {
    VerifiedManifest release;
    Status time_window;               // check_time_window at the time given
    size_t objects = 0;               // distinct objects checked
    uint64_t bytes = 0;               // their total size
    std::vector<Error> bad_objects;   // every object that is missing or wrong
    bool clean() const { return time_window.ok() && bad_objects.empty(); }
};

// Reads the feed's release as read_feed_release does (a feed without manifest.json is
// an error), checks its time window at `now` and every distinct object with
// verify_file. Errors of the manifest end the check; object errors are collected.
Result<FeedReport> check_feed(const std::filesystem::path& feed, const VerifyingKey& key, std::string_view channel,
                              uint64_t now, ProgressStyle style, std::ostream& progress_out);

}  // namespace kbo::release_tool
