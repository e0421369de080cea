#pragma once
// Large releases and installations for the benchmarks: game-data files of generated
// content are written once as feed objects (streamed, so a release of any size costs a
// fixed amount of memory), version folders are laid out from those objects as staging
// would leave them. A `url` feed is answered by the test support's counting file server.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/settings.h"
#include "manifest/manifest.h"
#include "manifest/release.h"

namespace kbo::bench {

namespace fs = std::filesystem;

// The game data of a release: this many files sharing this many bytes (the last file
// takes the remainder). Every file gets content of its own, so no two share a digest.
struct ReleaseShape {
    size_t files = 1;
    uint64_t bytes = 0;
};

// A release whose files are objects in a feed folder: its manifest, the signed text and
// signature (the test release key), and its identity.
struct BenchRelease {
    Manifest manifest;
    std::string manifest_bytes;
    std::string signature;
    ReleaseId id;
};

// A feed folder (objects/, signatures/, manifest.json) that holds the objects of every
// release made through it.
class BenchFeed {
public:
    explicit BenchFeed(fs::path folder);

    const fs::path& folder() const { return m_folder; }
    fs::path object_path(const Entry& entry) const;

    // A release of the built launcher, the fake game as client (it writes its readiness
    // file and ends at once), a server stub, the fake game's configuration and `shape`'s
    // game data generated from `seed`; valid from a minute ago for 30 days.
    BenchRelease make_release(uint64_t version, ReleaseShape shape, uint64_t seed) const;
    // `base` as release `version` in which only game-data file `index` (0 for the first)
    // has new content: the release that reuses all but one object of `base`.
    BenchRelease change_one_file(const BenchRelease& base, uint64_t version, size_t index, uint64_t seed) const;
    // `base` as release `version` in which game-data file `index` holds the bytes of the
    // file `source` (streamed into the feed, so any size costs the same memory).
    BenchRelease with_file(const BenchRelease& base, uint64_t version, size_t index, const fs::path& source) const;
    // Makes `release` the feed's current one (signature first, manifest.json last).
    void publish(const BenchRelease& release) const;

private:
    OwnedEntry write_object(std::string path, uint64_t size, uint64_t seed) const;
    OwnedEntry copy_in(std::string path, const fs::path& source) const;
    BenchRelease sign(Manifest manifest) const;

    fs::path m_folder;
};

// Writes `size` bytes generated from `seed` (a fixed amount of memory whatever the size)
// as an object in `objects_dir`, named by its digest, and returns its entry at `path`.
OwnedEntry write_object(const fs::path& objects_dir, std::string path, uint64_t size, uint64_t seed);

// Total bytes of a release's files.
uint64_t release_bytes(const Manifest& manifest);

// Lays out versions/v{version}-{nonce} under `root` from the feed's objects, with
// manifest.json, manifest.sig and the executables' run bit, as staging leaves a copy.
Installed install_copy(const fs::path& root, const BenchFeed& feed, const BenchRelease& release, std::string nonce);

// install.json (channel "stable", the test release key, `minimum`, `feed_json` as the
// feed member) and state.json with `minimum` as highest and `active` (if any), and the
// built launcher as the installed launcher.
void write_installation(const fs::path& root, const ReleaseId& minimum, std::string_view feed_json,
                        const std::optional<Installed>& active);

// The built launcher and fake game client the releases are made of.
fs::path built_launcher();
fs::path built_fake_game();

// Stops the process with `what` on stderr; the benchmarks' set-up has no way back.
[[noreturn]] void die(const std::string& what);

// A size in bytes from an environment variable (plain decimal), or `fallback`.
uint64_t env_size(const char* name, uint64_t fallback);

}  // namespace kbo::bench
