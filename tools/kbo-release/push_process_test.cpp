// kbo-release push against real servers on loopback: rclone's own WebDAV server as the
// host the studio uploads to, nginx serving the uploaded folder, and the launcher
// installing the release from nginx.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/text.h"
#include "install/settings.h"
#include "install/state.h"
#include "manifest/release.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/raw_client.h"
#include "testing/socket_compat.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

ToolRun tool(const TempDir& t, const std::string& args) {
    const std::string command = q(testing::binary_dir() / "kbo-release") + " " + args + " >" + q(t / "out.txt") + " 2>" +
                                q(t / "err.txt") + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(t / "out.txt"), testing::read_file(t / "err.txt")};
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A server process of the test, ended and reaped on every path.
class Server {
public:
    explicit Server(platform::Process process) : m_process(std::move(process)) {}
    Server(Server&&) = default;
    ~Server() {
        if (!m_process.known_exit_code()) (void)m_process.kill();
        (void)m_process.wait_exit();
    }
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

std::vector<platform::NativeString> words(std::initializer_list<std::string> list) {
    return {list.begin(), list.end()};
}

// Polls `done` every 20 ms for up to 10 s.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A loopback port that was free a moment ago.
uint16_t free_port() {
    testing::sock::Handle s = testing::sock::open_tcp();
    uint16_t port = 0;
    const bool bound = s != testing::sock::k_none && testing::sock::bind_loopback_any(s, port);
    if (s != testing::sock::k_none) testing::sock::close(s);
    return bound ? port : 0;
}

// nginx serving `root` read-only on a loopback port of its own; the port is retried
// when another process took it in between.
std::optional<std::pair<Server, uint16_t>> start_nginx(const TempDir& t, const fs::path& root) {
    const fs::path nginx = program("nginx", "/usr/sbin/nginx");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_port();
        const fs::path prefix = t / ("nginx-" + std::to_string(attempt));
        fs::create_directories(prefix / "logs");
        const std::string p = prefix.string();
        testing::write_file(prefix / "nginx.conf",
                            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p + "/nginx.pid;\n"
                            "error_log " + p + "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                            "  access_log " + p + "/logs/access.log;\n  client_body_temp_path " + p + "/body;\n"
                            "  proxy_temp_path " + p + "/proxy;\n  fastcgi_temp_path " + p + "/fastcgi;\n"
                            "  uwsgi_temp_path " + p + "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n"
                            "  default_type application/octet-stream;\n"
                            "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root.string() + "; }\n}\n");
        auto started = platform::Process::spawn(nginx, words({"-p", p, "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"}), {});
        if (!started.ok()) return std::nullopt;
        Server server(std::move(started).value());
        if (eventually([&] { return !server.running() || testing::can_connect(port); }) && server.running())
            return std::make_pair(std::move(server), port);
    }
    return std::nullopt;
}

// The paths rclone's WebDAV server logged a PUT for, in order.
std::vector<std::string> uploads(const std::string& log) {
    std::vector<std::string> paths;
    const std::string marker = ": PUT from ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t start = log.rfind(" : ", at) + 3;
        paths.push_back(log.substr(start, at - start));
    }
    return paths;
}

TEST(PushProcess, UploadsInTheSafeOrderAndTheLauncherInstallsFromTheCopy) {
    const fs::path rclone = program("rclone", "/usr/bin/rclone");
    ASSERT_TRUE(fs::exists(rclone)) << "rclone is missing: tools/setup-deps.sh installs it";
    TempDir t;
    const std::string key = trimmed(tool(t, "keygen --secret " + q(t / "dev.key")).out);
    test::write_release(t / "release", test::sample_release());
    ASSERT_EQ(tool(t, "publish --release " + q(t / "release") + " --feed " + q(t / "feed") +
                          " --channel stable --version 5 --secret " + q(t / "dev.key"))
                  .code,
              0);
    testing::write_file(t / "feed/objects/.tmp-00000000000000000000000000000000", "cut short");

    // The studio's host: rclone's WebDAV server over a folder, on a port it picks.
    fs::create_directory(t / "host");
    auto webdav = platform::Process::spawn(
        rclone, words({"serve", "webdav", (t / "host").string(), "--addr", "127.0.0.1:0", "--log-file", (t / "webdav.log").string(), "-v"}),
        {});
    ASSERT_THAT(webdav, IsOk());
    Server webdav_server(std::move(webdav).value());
    std::string address;
    ASSERT_TRUE(eventually([&] {
        const std::string log = fs::exists(t / "webdav.log") ? testing::read_file(t / "webdav.log") : "";
        const size_t at = log.find("started on http://127.0.0.1:");
        if (at == std::string::npos) return false;
        const size_t from = log.find("http://", at);
        const size_t end = log.find_first_of("/\n", from + 7);
        if (end == std::string::npos) return false;
        address = log.substr(from, end - from);
        return true;
    })) << "rclone serve webdav did not start";
    const std::string remote = "\":webdav,url='" + address + "':\"";
    const std::string push = "push --feed " + q(t / "feed") + " --to " + remote + " --channel stable --public-key " + key;

    const ToolRun pushed = tool(t, push);
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_EQ(pushed.out.rfind("Pushed release 5 of channel \"stable\" from " + (t / "feed").string() + " to :webdav,", 0), 0u)
        << pushed.out;
    EXPECT_EQ(testing::read_file(t / "host/manifest.json"), testing::read_file(t / "feed/manifest.json"));
    EXPECT_FALSE(fs::exists(t / "host/objects/.tmp-00000000000000000000000000000000"));
    EXPECT_FALSE(fs::exists(t / "host/.kbo-release.lock"));

    // The server saw every object, then the signature and the record, then manifest.json.
    const std::string log = testing::read_file(t / "webdav.log");
    std::vector<std::string> kinds;
    for (const std::string& path : uploads(log)) kinds.push_back(path.substr(0, path.find('/', 1)));
    EXPECT_EQ(kinds, (std::vector<std::string>{"/objects", "/objects", "/objects", "/objects", "/signatures", "/releases",
                                               "/manifest.json"}))
        << log;

    // A second push uploads only the manifest, which is always copied.
    const ToolRun again = tool(t, push);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(uploads(testing::read_file(t / "webdav.log").substr(log.size())), std::vector<std::string>{"/manifest.json"});

    // A damaged feed is never uploaded.
    testing::write_file(t / "feed/objects" / sha256_hex("server build"), "server bui1d");
    const ToolRun refused = tool(t, push);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("kbo-release push: error: the feed would not update cleanly; nothing was uploaded: object objects/", 0), 0u)
        << refused.err;
    testing::write_file(t / "feed/objects" / sha256_hex("server build"), "server build");

    // Players' side: nginx serves the uploaded copy, and the launcher installs from it.
    auto nginx = start_nginx(t, t / "host");
    ASSERT_TRUE(nginx.has_value()) << "nginx did not start";
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx->second) + "/";
    const ToolRun init = tool(t, "init --install " + q(t / "dist") + " --channel stable --public-key " + key +
                                     " --feed-url " + url + " --minimum-from-feed " + q(t / "feed"));
    ASSERT_EQ(init.code, 0) << init.err;
    test::expect_launcher_stages(t / "dist", 5, testing::read_file(t / "host/manifest.json"));
}

}  // namespace
}  // namespace kbo::release_tool
