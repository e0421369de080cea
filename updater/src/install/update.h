#pragma once
// The update run: the feed's current release is checked against the version state,
// built as a new copy in a staging folder and moved into place in one rename, then
// recorded as pending. Pruning removes verified copies the state no longer names.

#include <string_view>

#include "common/error.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/system_time.h"
#include "manifest/release.h"
#include "transport/feed_transport.h"

namespace kbo {

// Folder names below versions/ that the update run creates besides the copies.
constexpr std::string_view k_staging_prefix = ".stage-";
// Name prefix of an object being downloaded, in the top level of a staging folder.
constexpr std::string_view k_partial_prefix = ".partial-";

// The active copy with the manifest its verification returned.
struct ActiveCopy {
    Installed installed;
    VerifiedManifest manifest;
};

// What an update run is built with besides the installation: the transport's roots
// and limits and the clock its time checks read. Production uses the defaults.
struct UpdateOptions {
    TransportOptions transport;
    TimeSource now = system_time();
};

// One update check, in this order: open_feed and fetch_manifest (their errors
// unchanged); the time from `options.now` ("Systemzeit ungültig." over a clock error)
// and check_time_window; check_not_older against state.highest; a newer release is
// recorded as highest (not rejected, no pending) and saved before any download; then
// nothing more when highest is rejected, is the active copy's release, or has a pending
// copy that verifies with the time window; otherwise stage_version and save it as
// pending. `state` changes only together with a successful save, so it always matches
// state.json. The transport is dropped before the call returns.
Status run_update(const Installation& installation, State& state, const ActiveCopy* active,
                  const UpdateOptions& options = {});

// Builds a copy of `release` in versions/.stage-<nonce>: every entry in manifest order
// is created new (the three executables with their run bit), filled from a local file of
// the same digest (the active copy's or one staged before) or else from fetch_object,
// every byte through stream_verified; then the time window is checked again, the
// verified manifest bytes and signature are written, and the folder is renamed to the
// copy's version_dir.
//
// A staging that fails keeps its folder: every file it completed, and the object it was
// fetching as ".partial-<sha256>". The next staging (of any release) takes up the one
// kept folder, removes any other, and uses a kept file only once it verifies against
// the entry; a partial object is hashed again and continued with a range request. So
// repeated checks converge while at most one staging folder is ever kept.
Result<Installed> stage_version(const Installation& installation, FeedTransport& transport,
                                const VerifiedManifest& release, const ActiveCopy* active,
                                const TimeSource& now = system_time());

// Removes every folder of versions/ that is a verified copy of a release of this
// installation under its exact name v{version}-{nonce} and is none of active, previous
// and pending (names compared without regard to ASCII case). Staging folders, damaged
// copies and other names are left alone; removal errors are ignored. Fails only with
// the error of listing versions/.
Status prune_versions(const Installation& installation, const State& state);

}  // namespace kbo
