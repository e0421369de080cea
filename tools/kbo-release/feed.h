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

// Signing requests of "publish --unsigned": requests/<version>.json, the exact manifest
// bytes waiting for their signature.
constexpr std::string_view k_feed_requests = "requests";

constexpr std::string_view k_feed_current_unverified = "the feed's current manifest.json cannot be verified";
constexpr std::string_view k_feed_signature_unreadable = "cannot read the signature {}";
constexpr std::string_view k_version_not_above = "version {} is not above the feed's current version {}";
constexpr std::string_view k_version_other_content =
    "version {} is already on the feed with other content; publish it as a new version";
constexpr std::string_view k_version_below_remote =
    "version {} is not above the live release {} of the remote {}: players would never take it";
constexpr std::string_view k_no_next_version = "the feed's current version {} has no next version";
constexpr std::string_view k_manifest_refused = "the launcher would refuse this release";
constexpr std::string_view k_limit_file_size =
    "a file holds at most 2 GiB (2147483648 bytes), and each of the three executables at least 1 byte";
constexpr std::string_view k_limit_release_size = "a release holds at most 8 GiB (8589934592 bytes) in all";
constexpr std::string_view k_limit_file_count = "a release holds at most 16384 files";
constexpr std::string_view k_object_mismatch = "the existing object {} does not match its name (remove it and publish again)";
constexpr std::string_view k_object_not_written = "cannot write the object {}";
constexpr std::string_view k_publish_failed = "nothing was published";
constexpr std::string_view k_nothing_to_renew = "the feed {} has no release to renew";
constexpr std::string_view k_signature_refused = "the signature does not fit the request, key and channel";
constexpr std::string_view k_bad_object = "object {} of {}";

constexpr std::string_view k_live_release_dead =
    "the feed's live release {} holds these files, but players no longer take it; give --renew-if-expiring DAYS to "
    "publish it again as the next version";
constexpr std::string_view k_request_waiting =
    "a signing request for version {} with other content waits in {} (its signature would no longer fit); give "
    "--replace to replace it";

constexpr uint64_t k_seconds_per_day = 86'400;

// Whether publish --unsigned may replace a waiting request of other content.
enum class WaitingRequest { Keep, Replace };

// Where the version of a new release comes from: given, or one above the feed's
// current release (1 on a feed without one).
enum class VersionChoice { Given, Next };

// What publishing is asked to do. Times are whole seconds since 1970.
struct PublishRequest {
    std::filesystem::path release;
    std::filesystem::path feed;
    std::string channel;
    uint64_t version = 0;  // with VersionChoice::Given
    uint64_t issued_at = 0;
    uint64_t expires_at = 0;
    uint64_t now = 0;
    VersionChoice version_choice = VersionChoice::Given;
    // The feed's address as players fetch it: the version must be above its live
    // release, and VersionChoice::Next counts from there too.
    std::optional<std::string> remote_url = std::nullopt;
    // A retried run of the live release that expires within this many days (or has
    // expired) publishes it again as the next version instead of failing.
    std::optional<uint64_t> renew_within_days = std::nullopt;
    WaitingRequest waiting = WaitingRequest::Keep;
};

// Renewing the feed's current release as the next version with a new validity window.
struct RenewRequest {
    std::filesystem::path feed;
    std::string channel;
    uint64_t issued_at = 0;
    uint64_t expires_at = 0;
    uint64_t now = 0;
};

// Making a release prepared for signing elsewhere live.
struct CommitRequest {
    std::filesystem::path feed;
    std::filesystem::path request;    // the exact manifest bytes that were signed
    std::filesystem::path signature;  // the 64-byte signature from "kbo-release sign"
    std::string channel;
    uint64_t now = 0;
};

struct PublishResult {
    ReleaseId id;
    Manifest manifest;
    size_t objects_written = 0;
    size_t objects_kept = 0;
    size_t indexes_written = 0;  // chunk indexes (chunk_indexes.h)
    size_t indexes_kept = 0;
    uint64_t bytes = 0;  // the release's total size
    bool unchanged = false;  // the feed already held exactly this release: nothing written
    std::optional<std::filesystem::path> request;  // prepare_release: the signing request
};

// "the launcher would refuse this release" over a refusal of the launcher's manifest
// rules, with the limit a size or count refusal refers to stated in the tool's words
// before the launcher's own message.
Error launcher_refusal(Error error);

// The feed's current release read as the launcher fetches it: manifest.json within
// 4 MiB, signatures/<id>.sig within 64 bytes, then verify_manifest with `key` and
// `channel`. None when the feed has no manifest.json yet.
Result<std::optional<VerifiedManifest>> read_feed_release(const std::filesystem::path& feed, const VerifyingKey& key,
                                                          std::string_view channel);

// Writes the release folder into the feed: the folder is scanned and checked with the
// launcher's rules, its version must not be below the feed's current one (or is taken as
// the next one with VersionChoice::Next), the manifest must
// pass validate_manifest, check_time_window at `now`, and verify_manifest once signed.
// The feed's current version with the same files again is a retried run: nothing is
// written and the result says `unchanged`; with other files it is refused. Runs hold
// the feed lock. Objects are copied (an existing one is kept after its digest is
// checked), the chunk index of every large object that has none (chunk_indexes.h),
// then the signature, the release record (releases/<version>.json), and manifest.json
// last, each atomically. On failure manifest.json is unchanged; objects
// already written stay, as they are named by their content.
Result<PublishResult> publish_release(const PublishRequest& request, const SigningKey& key, ProgressStyle style,
                                      std::ostream& progress_out);

// The same up to the signature: objects are stored and the exact manifest bytes are
// written to requests/<version>.json for "kbo-release sign"; manifest.json, signatures
// and records are not touched. `key` is the feed's public key, for its current release.
Result<PublishResult> prepare_release(const PublishRequest& request, const VerifyingKey& key, ProgressStyle style,
                                      std::ostream& progress_out);

// Publishes the feed's current release again as the next version, issued and expiring
// as asked, after every object has been checked. A feed without a release is an error.
Result<PublishResult> renew_release(const RenewRequest& request, const SigningKey& key, ProgressStyle style,
                                    std::ostream& progress_out);

// Makes a signed request live as publish_release does: the signature must verify with
// `key` and the channel, the time window must hold, the version must be above the feed's
// (the feed's own release again is `unchanged`), and every object must be in the feed.
// The request in requests/ is removed once the release is live.
Result<PublishResult> commit_release(const CommitRequest& request, const VerifyingKey& key, ProgressStyle style,
                                     std::ostream& progress_out);

// requests/<version>.json of the feed.
std::filesystem::path request_path(const std::filesystem::path& feed, uint64_t version);

// What check_feed found.
struct FeedReport {
    VerifiedManifest release;
    Status time_window;               // check_time_window at the time given
    size_t objects = 0;               // distinct objects checked
    uint64_t bytes = 0;               // their total size
    std::vector<Error> bad_objects;   // every object that is missing or wrong
    size_t indexes = 0;               // chunk indexes that match their objects
    std::vector<Error> bad_indexes;   // every chunk index that does not
    std::vector<std::string> missing_indexes;  // objects that get an index and have none
    // A missing index costs a launcher only the whole object, as on a feed without
    // indexes; a wrong one costs it a transfer more, so the feed is not clean.
    bool clean() const { return time_window.ok() && bad_objects.empty() && bad_indexes.empty(); }
};

// Reads the feed's release as read_feed_release does (a feed without manifest.json is
// an error), checks its time window at `now` and every distinct object with
// verify_file, and every chunk index against its object (check_object_and_index).
// Errors of the manifest end the check; object and index findings are collected.
Result<FeedReport> check_feed(const std::filesystem::path& feed, const VerifyingKey& key, std::string_view channel,
                              uint64_t now, ProgressStyle style, std::ostream& progress_out);

}  // namespace kbo::release_tool
