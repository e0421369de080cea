// kbo-release push and verify --url against real servers on loopback: rclone's own
// WebDAV and SFTP servers as the hosts a studio uploads to, nginx in front of them
// (logging what each upload asked for) and serving the uploaded folder to players,
// and the launcher installing the release from nginx.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "install/settings.h"
#include "install/state.h"
#include "manifest/release.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/nginx.h"
#include "testing/raw_client.h"
#include "testing/test_release.h"
#include "testing/tool_run.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using test::q;
using test::tool;
using test::ToolRun;
using test::trimmed;

// A server process of the test, ended and reaped on every path.
class Server {
public:
    explicit Server(platform::Process process) : m_process(std::move(process)) {}
    Server(Server&&) = default;
    ~Server() {
        if (!m_process.known_exit_code()) (void)m_process.kill();
        (void)m_process.wait_exit();
    }
    platform::Process& process() { return m_process; }
    bool running() {
        auto woke = platform::wait_any(m_process, nullptr, 0);
        return woke.ok() && *woke == platform::WakeReason::TimedOut;
    }

private:
    platform::Process m_process;
};

fs::path program(std::string_view name, const fs::path& fallback) {
    auto found = platform::find_program(name);
    return found.ok() ? *found : fallback;
}

using testing::eventually;

uint16_t free_port() { return platform::probe_free_loopback_port().value(); }

// Starts `args` on a probed port (the word "{port}" in them is replaced) until it
// listens; another process may take the port in between, so it is retried.
std::optional<std::pair<Server, uint16_t>> start_listening(const fs::path& binary,
                                                           const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_port();
        std::vector<platform::NativeString> filled;
        for (std::string a : args) {
            if (const size_t at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port));
            filled.push_back(a);
        }
        auto started = platform::Process::spawn(binary, filled, {});
        if (!started.ok()) return std::nullopt;
        Server server(std::move(started).value());
        if (eventually([&] { return !server.running() || testing::can_connect(port); }) && server.running())
            return std::make_pair(std::move(server), port);
    }
    return std::nullopt;
}

using testing::Nginx;
using testing::NginxSite;

// Every request as "METHOD URI "CACHE-CONTROL" STATUS".
constexpr std::string_view k_upload_log = "$request_method $uri \"$http_cache_control\" $status";

// nginx serving `root` read-only to players.
std::optional<Nginx> serve_folder(const TempDir& t, const fs::path& root) {
    return Nginx::start(t.path(), "players",
                        NginxSite{[&](uint16_t port) {
                                      return "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
                                             root.string() + "; }\n";
                                  },
                                  std::string(k_upload_log)});
}

// nginx passing every request on to `upstream`, so its log shows what the uploads asked for.
std::optional<Nginx> proxy_to(const TempDir& t, uint16_t upstream) {
    return Nginx::start(t.path(), "proxy",
                        NginxSite{[&](uint16_t port) {
                                      return "  server { listen 127.0.0.1:" + std::to_string(port) +
                                             "; client_max_body_size 0; location / { proxy_pass http://127.0.0.1:" +
                                             std::to_string(upstream) +
                                             "; proxy_request_buffering off; proxy_http_version 1.1; } }\n";
                                  },
                                  std::string(k_upload_log)});
}

// The studio's side: a key, release 5 published into feed/, and release 3 of other
// files in the stale folder feed-stale/ of a second runner.
struct Studio {
    std::string key;
    fs::path feed;
    fs::path stale;
};
Studio publish_releases(const TempDir& t) {
    Studio s;
    s.key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    s.feed = t / "feed";
    s.stale = t / "feed-stale";
    EXPECT_EQ(tool(t, "publish --release " + q(t / "release") + " --feed " + q(s.feed) +
                          " --channel stable --version 5 --secret " + q(t / "dev.key"))
                  .code,
              0);
    auto other = test::sample_release();
    other["assets/readme.txt"] = "an older readme";
    test::write_release(t / "release-old", other);
    EXPECT_EQ(tool(t, "publish --release " + q(t / "release-old") + " --feed " + q(s.stale) +
                          " --channel stable --version 3 --secret " + q(t / "dev.key"))
                  .code,
              0);
    return s;
}

std::string push_args(const Studio& s, const fs::path& feed, const std::string& remote) {
    return "push --feed " + q(feed) + " --to " + remote + " --channel stable --public-key " + s.key;
}

// Where a push lands, as the test reads and damages it, and the address players
// download it from.
struct Host {
    std::function<std::optional<std::string>(const std::string&)> read;  // none when missing
    std::function<void(const std::string&, const std::string&)> write;
    std::string players_url;
};

// A folder served to players by nginx.
struct FolderHost {
    Nginx players;
    Host host;
};
std::optional<FolderHost> folder_host(const TempDir& t, const fs::path& root) {
    auto players = serve_folder(t, root);
    if (!players) return std::nullopt;
    const std::string url = "http://127.0.0.1:" + std::to_string(players->port()) + "/";
    Host host{[root](const std::string& name) -> std::optional<std::string> {
                  if (!fs::exists(root / name)) return std::nullopt;
                  return testing::read_file(root / name);
              },
              [root](const std::string& name, const std::string& content) { testing::write_file(root / name, content); },
              url};
    return FolderHost{std::move(*players), std::move(host)};
}

// What every remote must show: the push lands, verify --url passes through the players'
// address, a flipped byte on the remote is found by verify and repaired by the next
// push, and a stale runner's lower release is refused without touching the remote.
void expect_pipeline_holds(const TempDir& t, const Studio& s, const std::string& remote, const Host& host,
                           const std::string& extra = "") {
    const ToolRun pushed = tool(t, push_args(s, s.feed, remote) + extra);
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(host.read("manifest.json"), testing::read_file(s.feed / "manifest.json"));
    EXPECT_EQ(host.read(".kbo-release.lock"), std::nullopt);

    const std::string& url = host.players_url;
    const std::string verify = "verify --url " + url + " --channel stable --public-key " + s.key;
    const ToolRun clean = tool(t, verify);
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_NE(clean.out.find("  objects:         4 of 4 downloaded"), std::string::npos) << clean.out;
    const ToolRun sample = tool(t, verify + " --objects 1 --warn-expiring 365");
    EXPECT_EQ(sample.code, 3) << sample.err;  // valid for 30 days only
    EXPECT_NE(sample.out.find("  objects:         1 of 4 downloaded"), std::string::npos) << sample.out;

    // One flipped byte, the size unchanged.
    const std::string digest = sha256_hex("server build");
    host.write("objects/" + digest, "server bui1d");
    const ToolRun found = tool(t, verify);
    EXPECT_EQ(found.code, 1);
    EXPECT_NE(found.err.find("kbo-release verify: object objects/" + digest + " of brimle-server.exe at " + url +
                             ": Prüfsumme oder Größe falsch: brimle-server.exe\n"),
              std::string::npos)
        << found.err;
    const ToolRun repaired = tool(t, push_args(s, s.feed, remote) + extra);
    ASSERT_EQ(repaired.code, 0) << repaired.err;
    EXPECT_EQ(host.read("objects/" + digest), "server build");
    EXPECT_EQ(tool(t, verify).code, 0);

    const std::string live = host.read("manifest.json").value_or("");
    const ToolRun rollback = tool(t, push_args(s, s.stale, remote) + extra);
    EXPECT_EQ(rollback.code, 1);
    EXPECT_EQ(rollback.err, "kbo-release push: error: the remote offers release 5 (manifest sha256 " + sha256_hex(live) +
                                "); pushing release 3 (manifest sha256 " +
                                sha256_hex(testing::read_file(s.stale / "manifest.json")) +
                                ") would take every player back, and launchers refuse it: publish a version above 5, or "
                                "give --force for a deliberate rollback: Ältere Version abgewiesen (3 < 5).\n");
    EXPECT_EQ(host.read("manifest.json"), live);
    EXPECT_EQ(host.read("releases/3.json"), std::nullopt);
}

// The access log's uploads, as "METHOD URI "CACHE-CONTROL"" lines of PUT requests.
std::vector<std::string> puts(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PUT ", 0) != 0) continue;
        lines.push_back(line.substr(0, line.rfind(' ')));
    }
    return lines;
}

std::optional<std::pair<Server, uint16_t>> rclone_serve(const std::string& kind, const fs::path& root,
                                                        const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"serve", kind, root.string(), "--addr", "127.0.0.1:{port}", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return start_listening(program("rclone", "/usr/bin/rclone"), args);
}

TEST(PushProcess, WebDavBehindNginx) {
    TempDir t;
    const Studio s = publish_releases(t);
    testing::write_file(s.feed / "objects/.tmp-00000000000000000000000000000000", "cut short");
    fs::create_directory(t / "host");
    auto webdav = rclone_serve("webdav", t / "host");
    ASSERT_TRUE(webdav.has_value()) << "rclone serve webdav did not start";
    auto proxy = proxy_to(t, webdav->second);
    ASSERT_TRUE(proxy.has_value()) << "nginx did not start";
    const std::string remote = "\":webdav,url='http://127.0.0.1:" + std::to_string(proxy->port()) + "':\"";

    // A dry run reads the remote and uploads nothing.
    const ToolRun dry = tool(t, push_args(s, s.feed, remote) + " --dry-run");
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("Dry run: release 5 of channel \"stable\"", 0), 0u) << dry.out;
    EXPECT_TRUE(puts(proxy->access_log()).empty());
    EXPECT_FALSE(fs::exists(t / "host/manifest.json"));

    {
        auto host = folder_host(t, t / "host");
        ASSERT_TRUE(host.has_value()) << "nginx did not start";
        expect_pipeline_holds(t, s, remote, host->host);
    }
    EXPECT_FALSE(fs::exists(t / "host/objects/.tmp-00000000000000000000000000000000"));

    // The first push: every object immutable, then the signature and the record, then
    // manifest.json with a short lifetime; the repairing push only the damaged object
    // and manifest.json.
    const std::string immutable = "\"max-age=31536000, immutable\"";
    const std::string brief = "\"max-age=60\"";
    const std::string manifest_sha = sha256_hex(testing::read_file(s.feed / "manifest.json"));
    std::vector<std::string> expected;
    for (const char* content : {"client build", "harbour", "launcher build", "server build"})
        expected.push_back("PUT /objects/" + sha256_hex(content) + " " + immutable);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> seen = puts(proxy->access_log());
    ASSERT_GE(seen.size(), 7u);
    std::vector<std::string> first_objects(seen.begin(), seen.begin() + 4);
    std::sort(first_objects.begin(), first_objects.end());
    EXPECT_EQ(first_objects, expected);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
              (std::vector<std::string>{"PUT /signatures/" + manifest_sha + ".sig " + brief,
                                        "PUT /releases/5.json " + immutable, "PUT /manifest.json " + brief,
                                        "PUT /objects/" + sha256_hex("server build") + " " + immutable,
                                        "PUT /manifest.json " + brief}));

    // Players' side: the launcher installs from the copy nginx serves.
    auto players = serve_folder(t, t / "host");
    ASSERT_TRUE(players.has_value());
    const ToolRun init = tool(t, "init --install " + q(t / "dist") + " --channel stable --public-key " + s.key +
                                     " --feed-url http://127.0.0.1:" + std::to_string(players->port()) +
                                     "/ --minimum-from-feed " + q(s.feed));
    ASSERT_EQ(init.code, 0) << init.err;
    test::expect_launcher_stages(t / "dist", 5, testing::read_file(t / "host/manifest.json"));

    // A deliberate rollback goes through with --force.
    const ToolRun forced = tool(t, push_args(s, s.stale, remote) + " --force");
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(testing::read_file(t / "host/manifest.json"), testing::read_file(s.stale / "manifest.json"));

    // A damaged manifest.json on the remote is refused as a floor, and replaced with --force.
    // (The size stays: rclone's WebDAV server keeps the sizes it has listed.)
    std::string damaged = testing::read_file(t / "host/manifest.json");
    damaged[damaged.size() / 2] ^= 1;
    testing::write_file(t / "host/manifest.json", damaged);
    const ToolRun unverified = tool(t, push_args(s, s.feed, remote));
    EXPECT_EQ(unverified.code, 1);
    EXPECT_EQ(unverified.err.rfind("kbo-release push: error: the remote's live release does not verify; nothing was "
                                   "uploaded (--force pushes over it): cannot read the feed at http://127.0.0.1:",
                                   0),
              0u)
        << unverified.err;
    EXPECT_EQ(testing::read_file(t / "host/manifest.json"), damaged);
    EXPECT_EQ(tool(t, push_args(s, s.feed, remote) + " --force").code, 0);
    EXPECT_EQ(testing::read_file(t / "host/manifest.json"), testing::read_file(s.feed / "manifest.json"));
}

TEST(PushProcess, SftpWithThePlayersAddress) {
    TempDir t;
    const Studio s = publish_releases(t);
    fs::create_directory(t / "host");
    auto sftp = rclone_serve("sftp", t / "host", {"--user", "studio", "--pass", "feed-secret"});
    ASSERT_TRUE(sftp.has_value()) << "rclone serve sftp did not start";
    const std::string obscure = q(program("rclone", "/usr/bin/rclone")) + " obscure feed-secret >" + q(t / "pass.txt");
    ASSERT_EQ(std::system(obscure.c_str()), 0);
    const std::string remote = "\":sftp,host=127.0.0.1,port=" + std::to_string(sftp->second) +
                               ",user=studio,pass=" + trimmed(testing::read_file(t / "pass.txt")) + ":\"";
    // Players read the host through nginx: push reads the remote's live release there.
    auto host = folder_host(t, t / "host");
    ASSERT_TRUE(host.has_value()) << "nginx did not start";
    const std::string url = host->host.players_url;
    expect_pipeline_holds(t, s, remote, host->host, " --url " + url);

    // Given the remote, the stale runner's next version follows the remote's release 5.
    const std::string publish = "publish --release " + q(t / "release-old") + " --feed " + q(s.stale) +
                                " --channel stable --secret " + q(t / "dev.key") + " --remote " + url;
    const ToolRun low = tool(t, publish + " --version 4");
    EXPECT_EQ(low.code, 1);
    EXPECT_EQ(low.err, "kbo-release publish: error: nothing was published: version 4 is not above the live release 5 "
                       "of the remote " + url + ": players would never take it\n");
    const ToolRun next = tool(t, publish + " --next-version");
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out.rfind("Published release 6 of channel \"stable\"", 0), 0u) << next.out;
    const ToolRun pushed = tool(t, push_args(s, s.stale, remote) + " --url " + url);
    EXPECT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(testing::read_file(t / "host/manifest.json"), testing::read_file(s.stale / "manifest.json"));
}

// s3rver from the npm registry, installed once into the build folder (it is no Debian
// package); none when npm cannot install it.
std::optional<fs::path> s3rver_program() {
    const fs::path dir = testing::binary_dir() / "s3rver";
    const fs::path program = dir / "node_modules/.bin/s3rver";
    if (fs::exists(program)) return program;
    fs::create_directories(dir);
    const std::string install = "cd " + q(dir) + " && npm install --no-audit --no-fund --loglevel=error s3rver@3.7.1 >" +
                                q(dir / "npm.log") + " 2>&1 </dev/null";
    if (std::system(install.c_str()) != 0 || !fs::exists(program)) return std::nullopt;
    return program;
}

// A bucket of the S3 emulator: what players fetch is the bucket's own address, and the
// test reads and damages it through rclone.
TEST(PushProcess, S3Emulator) {
    TempDir t;
    // rclone 1.60's S3 backend fails over plain http when a CA bundle is set.
    testing::unset_env("AWS_CA_BUNDLE");
    const Studio s = publish_releases(t);
    const auto s3rver = s3rver_program();
    ASSERT_TRUE(s3rver.has_value()) << testing::read_file(testing::binary_dir() / "s3rver/npm.log");
    fs::create_directory(t / "s3");
    auto server = start_listening(*s3rver, {"--address", "127.0.0.1", "--port", "{port}", "--directory",
                                            (t / "s3").string(), "--configure-bucket", "feed", "--silent"});
    ASSERT_TRUE(server.has_value()) << "s3rver did not start";
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server->second);
    const std::string remote = "\":s3,provider=Other,endpoint='" + endpoint +
                               "',access_key_id=S3RVER,secret_access_key=S3RVER,force_path_style=true:feed\"";
    const std::string rclone = q(program("rclone", "/usr/bin/rclone"));
    auto remote_file = [&](const std::string& name) { return remote.substr(0, remote.size() - 1) + "/" + name + "\""; };
    Host host{[&](const std::string& name) -> std::optional<std::string> {
                  // rclone cat of a missing object prints nothing and succeeds; lsf names only what is there.
                  const std::string list = rclone + " lsf " + remote_file(name) + " >" + q(t / "lsf.txt") + " 2>/dev/null";
                  if (std::system(list.c_str()) != 0 || testing::read_file(t / "lsf.txt").empty()) return std::nullopt;
                  const std::string cat = rclone + " cat " + remote_file(name) + " >" + q(t / "cat.bin") + " 2>/dev/null";
                  if (std::system(cat.c_str()) != 0) return std::nullopt;
                  return testing::read_file(t / "cat.bin");
              },
              [&](const std::string& name, const std::string& content) {
                  testing::write_file(t / "put.bin", content);
                  const std::string put = rclone + " copyto -q " + q(t / "put.bin") + " " + remote_file(name);
                  ASSERT_EQ(std::system(put.c_str()), 0);
              },
              endpoint + "/feed/"};
    expect_pipeline_holds(t, s, remote, host, " --url " + host.players_url);

    // What the bucket answers players: the Cache-Control each upload asked for.
    auto cache_control = [&](const std::string& name) {
        const auto answer = testing::exchange_raw(server->second, "GET /feed/" + name +
                                                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (!answer) return std::string("no answer");
        const size_t at = answer->find("Cache-Control: ");
        if (at == std::string::npos) return std::string("none");
        return answer->substr(at + 15, answer->find("\r\n", at) - at - 15);
    };
    const std::string id = sha256_hex(testing::read_file(s.feed / "manifest.json"));
    EXPECT_EQ(cache_control("manifest.json"), "max-age=60");
    EXPECT_EQ(cache_control("signatures/" + id + ".sig"), "max-age=60");
    EXPECT_EQ(cache_control("objects/" + sha256_hex("harbour")), "max-age=31536000, immutable");
    EXPECT_EQ(cache_control("releases/5.json"), "max-age=31536000, immutable");
}

// The processes whose command line holds `marker`, zombies left out (their command line
// is empty).
std::vector<std::string> processes_with(const std::string& marker) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(marker) != std::string::npos) found.push_back(name + ": " + line);
    }
    return found;
}

class KilledPush : public ::testing::TestWithParam<int> {};

// A push killed in the middle of its upload leaves no rclone behind, whether the
// signal can be handled or not, and manifest.json never reached the remote.
TEST_P(KilledPush, LeavesNoRcloneBehind) {
    TempDir t;
    auto files = test::sample_release();
    files["assets/big.bin"] = std::string(2 * 1024 * 1024, 'x');
    const test::FirstRelease first = test::publish_first_release(t, files);
    ASSERT_EQ(first.published.code, 0) << first.published.err;
    const std::string& key = first.key;
    fs::create_directory(t / "host");
    auto webdav = rclone_serve("webdav", t / "host");
    ASSERT_TRUE(webdav.has_value());

    // Every rclone of this run carries the marker, so no other test's rclone is counted;
    // whatever of this run a fault leaves behind is ended with the test.
    const std::string marker = "kbo-killed-push-" + t.path().filename().string();
    struct EndLeftovers {
        const std::string& marker;
        ~EndLeftovers() {
            for (const std::string& p : processes_with(marker)) ::kill(std::stoi(p), SIGKILL);
        }
    } end_leftovers{marker};
    const std::vector<std::string> args{"push",      "--feed",   (t / "feed").string(),
                                        "--to",      ":webdav,url='http://127.0.0.1:" + std::to_string(webdav->second) + "':",
                                        "--channel", "stable",   "--public-key",
                                        key,         "--json",   "--",
                                        "--bwlimit", "64k",      "--user-agent",
                                        marker};
    auto started = platform::Process::spawn(testing::binary_dir() / "kbo-release",
                                            std::vector<platform::NativeString>(args.begin(), args.end()), {});
    ASSERT_THAT(started, IsOk());
    Server guard(std::move(started).value());
    platform::Process& push = guard.process();
    ASSERT_TRUE(eventually([&] {
        for (const std::string& p : processes_with(marker))
            if (p.find(" copy ") != std::string::npos) return true;
        return false;
    })) << "the push never started uploading";
    // While rclone uploads, the push holds the feed lock: no second writer starts.
    const ToolRun second = tool(t, "gc --feed " + q(t / "feed") + " --keep 1 --dry-run");
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("another kbo-release run is writing to the feed"), std::string::npos) << second.err;

    ASSERT_EQ(::kill(static_cast<pid_t>(push.id()), GetParam()), 0);
    const auto code = push.wait_exit();
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 128u + static_cast<uint32_t>(GetParam()));
    EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); })) << processes_with(marker).front();
    EXPECT_FALSE(fs::exists(t / "host/manifest.json"));
    // The feed lock went with the tool.
    EXPECT_EQ(tool(t, "gc --feed " + q(t / "feed") + " --keep 1 --dry-run").code, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledPush, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Kill"); });

// The command lines of every "Example:" block in the help of `command`, continuation
// lines joined.
std::vector<std::string> help_examples(const TempDir& t, const std::string& command) {
    std::vector<std::string> examples;
    std::istringstream help(tool(t, command + " --help").out);
    bool in_block = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Example:" || line == "Examples:") {
            in_block = true;
        } else if (!in_block || line.empty()) {
            in_block = false;
        } else if (line.rfind("  kbo-release ", 0) == 0) {
            examples.push_back(line.substr(2));
        } else if (!examples.empty()) {
            examples.back() += " " + line.substr(line.find_first_not_of(' '));
        }
    }
    return examples;
}

// The examples of the tool's own help texts work as written, with the addresses of this
// test's servers in place of the ones they name.
TEST(HelpExamples, EveryExampleRuns) {
    TempDir t;
    std::vector<std::string> commands;
    {
        std::istringstream help(tool(t, "--help").out);
        bool listing = false;
        for (std::string line; std::getline(help, line);) {
            if (line == "Commands:") listing = true;
            else if (line.empty()) listing = false;
            else if (listing && line.rfind("  ", 0) == 0 && line[2] != ' ') commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    // A key first, then a release, then its upload; whatever reads the upload after that.
    const std::vector<std::string> order{"keygen", "publish", "push"};
    std::stable_sort(commands.begin(), commands.end(), [&](const std::string& a, const std::string& b) {
        auto rank = [&](const std::string& c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
        return rank(a) < rank(b);
    });
    std::vector<std::string> examples;
    for (const std::string& c : commands)
        for (const std::string& e : help_examples(t, c)) examples.push_back(e);
    for (const char* expected : {"kbo-release keygen ", "kbo-release publish ", "kbo-release push ", "kbo-release verify "})
        EXPECT_TRUE(std::any_of(examples.begin(), examples.end(), [&](const std::string& e) { return e.rfind(expected, 0) == 0; }))
            << expected;

    fs::create_directories(t / "work/host");
    test::write_release(t / "work/out", test::sample_release());
    auto webdav = rclone_serve("webdav", t / "work/host");
    ASSERT_TRUE(webdav.has_value());
    auto players = serve_folder(t, t / "work/host");
    ASSERT_TRUE(players.has_value());
    std::string key;
    for (std::string example : examples) {
        SCOPED_TRACE(example);
        auto replace = [&](const std::string& from, const std::string& to) {
            for (size_t at = example.find(from); at != std::string::npos; at = example.find(from, at + to.size()))
                example.replace(at, from.size(), to);
        };
        replace("HEX", key);
        replace("http://127.0.0.1:8080/", "http://127.0.0.1:" + std::to_string(webdav->second) + "/");
        replace("https://cdn.example/feed/", "http://127.0.0.1:" + std::to_string(players->port()) + "/");
        const std::string line = "cd " + q(t / "work") + " && " + q(testing::binary_dir() / "kbo-release") +
                                 example.substr(std::string("kbo-release").size()) + " >" + q(t / "out.txt") + " 2>" +
                                 q(t / "err.txt") + " </dev/null";
        const int status = std::system(line.c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << testing::read_file(t / "err.txt");
        if (example.rfind("kbo-release keygen ", 0) == 0) key = trimmed(testing::read_file(t / "out.txt"));
    }
}

}  // namespace
}  // namespace kbo::release_tool
