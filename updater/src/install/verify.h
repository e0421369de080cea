#pragma once
// Verification of installed copies: a version folder must hold exactly what the signed
// manifest of its release describes, file by file. Nothing here writes to the disk.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/system_time.h"
#include "manifest/layout.h"
#include "manifest/release.h"
#include "platform/fs.h"

namespace kbo {

constexpr std::string_view k_wrong_local_manifest = "Falsches lokales Manifest.";
constexpr std::string_view k_unexpected_version_entry = "Unerwartete Datei im Installationsordner.";
constexpr std::string_view k_version_incomplete = "Installation unvollständig.";
constexpr std::string_view k_game_files_mismatch = "Unbekannte oder fehlende Spieldateien.";
constexpr std::string_view k_game_file_missing = "Spieldatei fehlt: {}";

// Whether verify_version applies the manifest's validity window to the current time.
enum class CheckTime { Apply, Skip };

// The manifest of the version folder `folder`: check_dir on versions and on the
// folder, manifest.json (at most 4 MiB) and manifest.sig (at most 64 bytes) through
// open_checked and read_limited, then verify_manifest with the installation's key and
// channel; every error is returned unchanged.
Result<VerifiedManifest> read_version_manifest(const Installation& installation, const std::filesystem::path& folder);

// read_version_manifest of version_dir(installed), whose release must be installed.id,
// else "Falsches lokales Manifest.".
Result<VerifiedManifest> load_local_manifest(const Installation& installation, const Installed& installed);

// What verify_version saw of the files of a copy it proved, so that a later check of
// that copy in the same run reads only what changed: the identity (platform::FileIdentity)
// of manifest.json, manifest.sig and every file of the manifest, in manifest order, each
// as it was opened. A file whose last change was less than a whole second before the
// check began is kept as unknown (change time 0), and every later check reads it again:
// a change within the same step of the file system's clock could leave its identity as
// it was.
struct CopyIdentity {
    platform::FileIdentity manifest;
    platform::FileIdentity signature;
    std::vector<platform::FileIdentity> files;
};

// A copy that verify_version proved earlier in this run: its record, the manifest that
// verification returned (or none, when the caller let it go to save its memory; it is
// then read again) and what it saw. A view: what it names must outlive it.
struct ProvedCopy {
    const Installed& installed;
    const VerifiedManifest* manifest;
    const CopyIdentity& seen;
};

// Proves that the copy's folder is exactly its signed release and stops at the first
// fault: load_local_manifest; with CheckTime::Apply the time from `now` ("Systemzeit
// ungültig." over a clock error) and check_time_window; exactly the six top-level
// names, compared case-sensitively ("Unerwartete Datei im Installationsordner.",
// "Installation unvollständig."); the walk of scan_assets; as many game-data files as
// the manifest lists ("Unbekannte oder fehlende Spieldateien.", before any hashing);
// then each entry in manifest order: a game-data path found by the walk ("Spieldatei
// fehlt: {path}") and verify_file; every file read must be one nobody else may write
// ("Unsichere Datei: {path}"). Returns the verified manifest. With `seen`, what it saw
// is recorded there (only meaningful on success); the clock is then read once more, and
// a clock error only leaves every file unknown. With `launcher`, the version's launcher
// stays open there as it was verified, so that it is started from that very file
// (RunTies::image) and a rename in between changes nothing.
Result<VerifiedManifest> verify_version(const Installation& installation, const Installed& installed,
                                        CheckTime check_time, const TimeSource& now = system_time(),
                                        CopyIdentity* seen = nullptr, platform::File* launcher = nullptr);

// verify_version for a caller that proved `earlier` in this run, without the manifest:
// when `installed` is earlier's copy and manifest.json and manifest.sig have the
// identities earlier saw, earlier's manifest stands for them unread (read and verified
// again if earlier has none), and a file's content
// is read again only when its identity differs from the one earlier saw (or that one is
// unknown). Every other step runs as in verify_version, in the same order with the same
// messages, so a file rewritten, replaced, added or removed since fails as it would in a
// first check. With no `earlier`, or another copy, a whole verify_version. `launcher`
// as in verify_version: the launcher is opened then even when it is unchanged.
Status verify_again(const Installation& installation, const Installed& installed, CheckTime check_time,
                    const ProvedCopy* earlier, const TimeSource& now = system_time(),
                    platform::File* launcher = nullptr);

// Whether one of pending, active, previous (in this order) is a copy of `release`
// that verify_again (with `earlier`) accepts with the time window; verification errors
// are discarded.
bool find_verified_copy(const Installation& installation, const State& state, const ReleaseId& release,
                        const TimeSource& now = system_time(), const ProvedCopy* earlier = nullptr);

}  // namespace kbo
