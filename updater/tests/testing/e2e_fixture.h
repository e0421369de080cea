#pragma once
// End-to-end fixtures: a real installation in a temporary folder, driven through the
// built launcher as a separate process, with releases of the fake game published into
// a feed folder beside it. The feed is reached through the launcher's own local server
// (a `local` feed) or through a counting file server on loopback (a `url` feed).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/settings.h"
#include "manifest/release.h"
#include "testing/counting_file_server.h"
#include "testing/process_group.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo::testing {

enum class FeedKind { Local, Served };

struct RunResult {
    int code = -1;
    std::string log;
};

class E2eInstallation {
public:
    explicit E2eInstallation(FeedKind feed = FeedKind::Local);
    ~E2eInstallation();

    fs::path root() const { return m_dir / "inst"; }
    fs::path feed() const { return m_dir / "feed"; }
    fs::path work() const { return m_dir / "work"; }   // the players' working folder
    fs::path records() const { return m_dir / "runs"; }  // what the fake games recorded
    // The installation as the launcher opens it; the test fails if it does not open.
    Installation installation() const;

    // A release of the fake game: the built launcher, the fake game as client configured
    // by `game_conf` (key=value lines, recorded runs go to records()), a server stub and
    // a game-data file; valid from a minute ago for 30 days.
    ReleaseBuilder game_release(uint64_t version, const std::string& game_conf = "") const;

    // Writes the release into the feed folder (objects, signature, manifest last) and
    // returns its identity.
    ReleaseId publish(const ReleaseBuilder& release, const TestKey& key = release_key());

    // Lays out a verified copy of `release` under versions/ as staging would (signed by
    // the test key) and returns its identity and nonce.
    std::pair<ReleaseId, std::string> install_copy(const ReleaseBuilder& release);

    // install.json (channel "stable", the test key, `minimum`, the feed) and a first
    // state.json whose highest is `minimum`; the installed launcher is the built one.
    void init(const ReleaseId& minimum);

    // Points install.json's feed at `url` instead (for feeds a test serves itself).
    void use_feed_url(const std::string& url);
    // Replaces state.json by `state`.
    void write_state(const nlohmann::ordered_json& state);

    // Runs the installed launcher (or `program`) headless with `args` and waits for it.
    RunResult run(const std::vector<std::string>& args = {}, const fs::path& program = {},
                  std::chrono::seconds limit = std::chrono::seconds(120));

#ifndef _WIN32
    // Starts the installed launcher headless with `args` in a process group of its own
    // and returns without waiting.
    GroupProcess start(const std::vector<std::string>& args = {}) const;
#endif

    nlohmann::json state() const;
    std::string log() const;
    // The version folders (names) under versions/.
    std::vector<std::string> version_folders() const;
    size_t object_requests() const;
    // The counting file server of a FeedKind::Served installation.
    CountingFileServer& server() { return *m_server; }

    // Keeps a copy of the installation folder as it is now; restore() puts it back and
    // empties records(). Files that the launcher never changes in place (version folders,
    // the installed launcher) are shared through hard links, so this is cheap.
    void snapshot();
    void restore();

private:
    TempDir m_dir;
    FeedKind m_kind;
    std::unique_ptr<CountingFileServer> m_server;
};

// The built launcher and the fake game.
fs::path built_launcher();
std::string file_bytes(const fs::path& path);

// An Installed record and a whole state as state.json writes them.
nlohmann::ordered_json installed_json(const ReleaseId& id, const std::string& nonce);
nlohmann::ordered_json state_json(const ReleaseId& highest, const nlohmann::ordered_json& active,
                                  const nlohmann::ordered_json& previous = nullptr,
                                  const nlohmann::ordered_json& pending = nullptr, bool rejected = false);

}  // namespace kbo::testing
