#include "testing/scripted_feed.h"

namespace kbo::testing {

ScriptedFeed::ScriptedFeed() : m_server(Responder([this](const std::string& head) { return respond(head); })) {}

void ScriptedFeed::serve(const std::string& path, Script script) {
    std::lock_guard lock(m_mutex);
    m_files.erase(path);
    m_scripts[path] = std::move(script);
}

void ScriptedFeed::serve_file(const std::string& path, const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_scripts.erase(path);
    m_files[path] = body;
}

std::string ScriptedFeed::signature_path(const std::string& manifest_bytes) {
    return "signatures/" + sha256_hex(manifest_bytes) + ".sig";
}

std::string ScriptedFeed::object_path(const std::string& content) { return "objects/" + sha256_hex(content); }

std::string ScriptedFeed::serve_manifest(const SignedManifest& manifest) {
    serve_file("manifest.json", manifest.bytes);
    serve_file(signature_path(manifest.bytes), manifest.signature);
    return sha256_hex(manifest.bytes);
}

ReleaseId ScriptedFeed::publish(const ReleaseBuilder& release, const TestKey& key) {
    for (const auto& [path, content] : release.files()) serve_file(object_path(content), content);
    const Manifest manifest = release.manifest();
    return ReleaseId{manifest.version, serve_manifest(sign_manifest(manifest, key))};
}

std::vector<std::string> ScriptedFeed::requests() const {
    std::vector<std::string> targets;
    for (const std::string& head : m_server.requests()) targets.push_back(request_target(head));
    return targets;
}

Script ScriptedFeed::respond(const std::string& head) {
    const std::string target = request_target(head);
    std::lock_guard lock(m_mutex);
    const std::string path = target.empty() ? target : target.substr(1);
    if (const auto file = m_files.find(path); file != m_files.end()) {
        const std::string& body = file->second;
        constexpr std::string_view k_range = "\r\nRange: bytes=";
        if (const size_t at = head.find(k_range); at != std::string::npos) {
            const uint64_t from = std::stoull(head.substr(at + k_range.size()));
            if (from < body.size()) {
                const std::string rest = body.substr(from);
                return {Step::send(http_response("206 Partial Content",
                                                 {"Content-Range: bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()),
                                                  "Content-Length: " + std::to_string(rest.size()), "Connection: close"},
                                                 rest))};
            }
        }
        return {Step::send(http_response("200 OK", {"Content-Length: " + std::to_string(body.size()), "Connection: close"},
                                         body))};
    }
    const auto found = m_scripts.find(path);
    if (found != m_scripts.end()) return found->second;
    return {Step::send(http_response("404 Not Found", {"Content-Length: 0", "Connection: close"}))};
}

ScriptedFeedInstallation::ScriptedFeedInstallation() : active_release(inst.game_release(2)) {
    const auto [id, nonce] = inst.install_copy(active_release);
    active = Installed{id, nonce};
    inst.init(id);
    inst.use_feed_url(feed.url());
    inst.write_state(state_json(id, installed_json(id, nonce)));
}

TimedRun timed_run(E2eInstallation& inst, std::chrono::seconds limit) {
    const auto started = std::chrono::steady_clock::now();
    TimedRun run;
    run.result = inst.run({}, {}, limit);
    run.took = std::chrono::steady_clock::now() - started;
    return run;
}

std::string log_of_refused_update(uint64_t version, const std::string& error) {
    const std::string v = std::to_string(version);
    return "Kelto Brimle Oskavane\n"
           "Signierter Launcher v" + v + " prüft auf Updates.\n"
           "Update nicht übernommen: " + error + "\n"
           "Signierter Launcher v" + v + " startet das Spiel.\n"
           "Version " + v + " nach Serververbindung bestätigt.\n"
           "Spiel beendet (Code 0).\n";
}

std::map<std::string, std::string> installation_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(e.path(), root).generic_string();
        if (relative == "launcher.log" || relative == "launch.lock") continue;
        files[relative] = e.is_regular_file() && !e.is_symlink() ? sha256_hex(read_file(e.path())) : "";
    }
    return files;
}

std::string content_of(const ReleaseBuilder& release, std::string_view path) {
    for (const auto& [p, content] : release.files()) {
        if (p == path) return content;
    }
    ADD_FAILURE() << "no file " << path << " in the release";
    return {};
}

}  // namespace kbo::testing
