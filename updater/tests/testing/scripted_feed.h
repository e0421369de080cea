#pragma once
// A feed served over loopback by the hostile server (testing/hostile_server.h): every
// feed path answers with the script a test gives it, well-formed files or hostile
// answers alike; any other path gets a 404. Each answer closes its connection. A file
// served with serve_file answers a request for its rest ("Range: bytes=N-") with a 206.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "install/settings.h"
#include "manifest/release.h"
#include "testing/e2e_fixture.h"
#include "testing/hostile_server.h"
#include "testing/release_fixture.h"

namespace kbo::testing {

class ScriptedFeed {
public:
    ScriptedFeed();

    // "http://127.0.0.1:<port>/"
    std::string url() const { return m_server.base_url(); }

    // Answers `path` (without the leading "/") with `script`.
    void serve(const std::string& path, Script script);
    // Answers `path` with a 200 carrying `body` and its Content-Length, or a request for
    // its bytes from N on with a 206 carrying exactly those.
    void serve_file(const std::string& path, const std::string& body);

    // Serves the signed manifest text at "manifest.json" and its signature under its
    // feed name; returns the manifest's digest.
    std::string serve_manifest(const SignedManifest& manifest);
    // serve_manifest of the release signed by `key`, and every file as its object.
    ReleaseId publish(const ReleaseBuilder& release, const TestKey& key = release_key());

    // The feed name of the signature of `manifest_bytes`, and of an object.
    static std::string signature_path(const std::string& manifest_bytes);
    static std::string object_path(const std::string& content);

    // The request targets received so far, in order (with their leading "/").
    std::vector<std::string> requests() const;
    // The raw request heads received so far, in order.
    std::vector<std::string> heads() const { return m_server.requests(); }
    uint16_t port() const { return m_server.port(); }

private:
    Script respond(const std::string& head);

    mutable std::mutex m_mutex;
    std::map<std::string, Script> m_scripts;
    std::map<std::string, std::string> m_files;
    // Last, so that it stops before the scripts it reads go away.
    HostileServer m_server;
};

// An installation with release 2 of the fake game active (laid out as staging leaves
// it), whose feed is a ScriptedFeed.
struct ScriptedFeedInstallation {
    ScriptedFeedInstallation();

    E2eInstallation inst;
    ScriptedFeed feed;
    ScriptedFeed other;  // another server, which redirects point to and nothing may ask
    ReleaseBuilder active_release;
    Installed active;
};

// What one run of the installed launcher did.
struct TimedRun {
    RunResult result;
    std::chrono::steady_clock::duration took{};
};
TimedRun timed_run(E2eInstallation& inst, std::chrono::seconds limit = std::chrono::seconds(120));

// The log of a run whose update check, handed to the signed launcher of the active
// version `version`, failed with `error`, and whose game then ran and ended with 0.
std::string log_of_refused_update(uint64_t version, const std::string& error);

// Every entry below `root` except launcher.log and launch.lock (which every run
// writes), mapped to the SHA-256 of its content ("" for folders and links).
std::map<std::string, std::string> installation_files(const fs::path& root);

// The content of the file at `path` in `release`.
std::string content_of(const ReleaseBuilder& release, std::string_view path);

}  // namespace kbo::testing
