/*
 * Sets up an installation, a feed, a working folder and a record folder below one temporary
 * directory and runs the launcher there as a child process. A release from game_release() goes
 * into the feed through publish() or straight under versions/ through install_copy(). init()
 * writes install.json, state.json and the launcher that run() starts by default, so it comes
 * before a plain run(), state() or use_feed_url(). Tests then look at the exit code, launcher.log,
 * state.json, the version folders and, for a served feed, the object requests.
 */
#include "testing/e2e_fixture.h"

#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "process/child.h"
#include "testing/fake_game.h"
#include "testing/install_fixture.h"

namespace kbo::testing {

fs::path built_launcher() { return binary_dir() / "KeltoBrimleOskavane.exe"; }

std::string file_bytes(const fs::path& path) { return read_file(path); }

nlohmann::ordered_json installed_json(const ReleaseId& id, const std::string& nonce) {
    // The JSON library reads a braced list made only of pairs that begin with a string as an
    // object, so the inner list becomes an object with version and sha256, not an array.
    return {{"id", {{"version", id.version}, {"sha256", id.sha256}}}, {"nonce", nonce}};
}

nlohmann::ordered_json state_json(const ReleaseId& highest, const nlohmann::ordered_json& active,
                                  const nlohmann::ordered_json& previous, const nlohmann::ordered_json& pending,
                                  bool rejected) {
    return {{"format", 1},         {"channel", std::string(k_test_channel)},
            {"highest", {{"version", highest.version}, {"sha256", highest.sha256}}},
            {"active", active},    {"previous", previous},
            {"pending", pending},  {"rejected", rejected}};
}

E2eInstallation::E2eInstallation(FeedKind feed) : m_kind(feed) {
    fs::create_directories(root());
    // The parameter hides the method of the same name, hence this->.
    fs::create_directories(this->feed());
    fs::create_directories(work());
    // Stays null for a local feed, which object_requests() checks for.
    if (m_kind == FeedKind::Served) m_server = std::make_unique<CountingFileServer>(this->feed());
}

// Members go in reverse order of declaration, so m_server stops before m_dir, which holds the
// folder it serves.
E2eInstallation::~E2eInstallation() = default;

ReleaseBuilder E2eInstallation::game_release(uint64_t version, const std::string& game_conf) const {
    auto now = platform::unix_time_seconds();
    const uint64_t t = now.ok() ? *now : 0;
    ReleaseBuilder release;
    // record_dir is the last line of the configuration, and the fake game lets later lines win, so
    // game_conf cannot redirect the records. The map text carries the version: releases 1 and 2
    // with the same game_conf differ in that one file and share their other objects in the feed.
    release.version(version)
        .window(t - 60, t + 30 * 86'400)
        .file("KeltoBrimleOskavane.exe", file_bytes(built_launcher()))
        .file("kelto-brimle-oskavane.exe", file_bytes(fake_game_path()))
        .file("brimle-server.exe", "#!/bin/sh\nexit 0\n")
        .file("assets/fake-game.conf", game_conf + "\nrecord_dir=" + fake_game_value(records().string()) + "\n")
        .file("assets/maps/start.map", "map of release " + std::to_string(version) + "\n");
    return release;
}

Installation E2eInstallation::installation() const {
    auto opened = open_installation(root());
    EXPECT_THAT(opened, IsOk());
    return std::move(opened).value();
}

ReleaseId E2eInstallation::publish(const ReleaseBuilder& release, const TestKey& key) {
    const Manifest manifest = release.manifest();
    // Relies on manifest.files and release.files() having the same order, since the hash comes
    // from one and the content from the other.
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        write_file(feed() / "objects" / manifest.files[i].sha256, release.files()[i].second);
    }
    const SignedManifest signed_manifest = sign_manifest(manifest, key);
    // The identity is the hash of the exact signed bytes, so the same bytes must be written as
    // manifest.json below.
    const std::string id = sha256_hex(signed_manifest.bytes);
    write_file(feed() / "signatures" / (id + ".sig"), signed_manifest.signature);
    write_file(feed() / "manifest.json", signed_manifest.bytes);
    return ReleaseId{manifest.version, id};
}

std::pair<ReleaseId, std::string> E2eInstallation::install_copy(const ReleaseBuilder& release) {
    // One letter from a to f, 32 times: version 7 gives 7 % 6 = 1, so "bbb...". Version 1 gets the
    // same nonce, but the version number in the folder name keeps the two apart.
    const std::string nonce(32, static_cast<char>('a' + release.manifest().version % 6));
    const fs::path folder = root() / "versions" / ("v" + std::to_string(release.manifest().version) + "-" + nonce);
    const ReleaseId id = write_version_folder(folder, release);
    // Staging gives the three programs their run bit.
    for (const auto& [path, content] : release.files()) {
        // A path without a slash lies at the top of the release, where the programs are; files
        // under assets/ keep their mode.
        if (path.find('/') == std::string::npos) {
            fs::permissions(folder / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
        }
    }
    return {id, nonce};
}

void E2eInstallation::init(const ReleaseId& minimum) {
    nlohmann::ordered_json settings;
    settings["format"] = 1;
    settings["channel"] = std::string(k_test_channel);
    settings["public_key"] = release_key().public_hex();
    settings["minimum"] = {{"version", minimum.version}, {"sha256", minimum.sha256}};
    if (m_kind == FeedKind::Served) {
        settings["feed"] = {{"url", m_server->base_url()}};
    } else {
        settings["feed"] = {{"local", "feed"}};
    }
    write_file(root() / "install.json", settings.dump(2));
    nlohmann::ordered_json state;
    state["format"] = 1;
    state["channel"] = std::string(k_test_channel);
    state["highest"] = {{"version", minimum.version}, {"sha256", minimum.sha256}};
    state["active"] = nullptr;
    state["previous"] = nullptr;
    state["pending"] = nullptr;
    state["rejected"] = false;
    write_file(root() / "state.json", state.dump(2));
    fs::copy_file(built_launcher(), root() / "KeltoBrimleOskavane.exe", fs::copy_options::overwrite_existing);
}

void E2eInstallation::use_feed_url(const std::string& url) {
    auto settings = nlohmann::ordered_json::parse(read_file(root() / "install.json"));
    // Replaces the whole feed object, so no "local" entry is left beside the url.
    settings["feed"] = {{"url", url}};
    write_file(root() / "install.json", settings.dump(2));
}

void E2eInstallation::write_state(const nlohmann::ordered_json& state) {
    write_file(root() / "state.json", state.dump(2));
}

namespace {

// Copies the tree `from` to `to`, linking the files that the launcher only ever reads,
// removes or replaces whole: everything below versions/ and the installed launcher.
void copy_installation(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), from);
        const fs::path target = to / relative;
        // Has to come before is_directory(), which follows links and would turn a link to a folder
        // into an empty folder.
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory()) {
            fs::create_directory(target);
        } else if (*relative.begin() == "versions" || relative == "KeltoBrimleOskavane.exe") {
            // Both names share one file, so writing to it in place would change the snapshot as
            // well; other files, such as state.json, get a copy of their own.
            fs::create_hard_link(it->path(), target);
        } else {
            fs::copy_file(it->path(), target);
        }
    }
}

}  // namespace

void E2eInstallation::snapshot() {
    // Linking and copying both fail on an existing target, so an earlier snapshot has to go first.
    fs::remove_all(m_dir / "snapshot");
    copy_installation(root(), m_dir / "snapshot");
}

void E2eInstallation::restore() {
    // Needs an earlier snapshot(), because the installation is deleted before the copy is read.
    // The snapshot itself stays, so one can be restored repeatedly; the feed and the server's
    // counts are left as they are.
    fs::remove_all(root());
    fs::remove_all(records());
    copy_installation(m_dir / "snapshot", root());
}

RunResult E2eInstallation::run(const std::vector<std::string>& args, const fs::path& program,
                               std::chrono::seconds limit) {
    const fs::path exe = program.empty() ? root() / "KeltoBrimleOskavane.exe" : program;
    std::vector<platform::NativeString> native;
    for (const std::string& arg : args) native.push_back(platform::utf8_to_native(arg));
    // The launcher and its game run in the players' working folder.
    const fs::path saved = fs::current_path();
    // The child inherits this folder. It belongs to the whole test process, so it is put back
    // right after the start, before the wait.
    fs::current_path(work());
    auto child = start_hidden(exe, native, {EnvChange::set("KBO_HEADLESS", platform::utf8_to_native("1"))});
    fs::current_path(saved);
    // If the launcher does not start or end in time, the test is marked failed and the caller gets
    // code -1 with an empty log.
    RunResult result;
    if (!child.ok()) {
        ADD_FAILURE() << child.error().render();
        return result;
    }
    auto code = wait_exit(*child, limit);
    if (!code.ok()) {
        ADD_FAILURE() << "launcher did not end: " << code.error().render();
        return result;
    }
    result.code = static_cast<int>(*code);
    result.log = log();
    return result;
}

#ifndef _WIN32
GroupProcess E2eInstallation::start(const std::vector<std::string>& args) const {
    return GroupProcess::start(root() / "KeltoBrimleOskavane.exe", args, work(), {{"KBO_HEADLESS", "1"}});
}
#endif

nlohmann::json E2eInstallation::state() const { return nlohmann::json::parse(read_file(root() / "state.json")); }

std::string E2eInstallation::log() const {
    // A missing log reads as an empty string.
    std::ifstream in(root() / "launcher.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> E2eInstallation::version_folders() const {
    std::vector<std::string> names;
    if (!fs::exists(root() / "versions")) return names;
    for (const auto& e : fs::directory_iterator(root() / "versions")) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Names sort as text, so "v10-..." comes before "v2-...".
    std::sort(names.begin(), names.end());
    return names;
}

size_t E2eInstallation::object_requests() const { return m_server ? m_server->requests("objects/") : 0; }

}  // namespace kbo::testing
