// kelto-brimle-oskavane.exe of the demo game. It meets the launcher's game contract:
// it connects to its server at KBO_SERVER, writes "ready" to KBO_READY once connected,
// plays a short session and ends with 0. In smoke mode, or when no server address is
// given, it starts the brimle-server.exe of its own folder first.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "platform/net.h"
#include "platform/process.h"
#include "websocket.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kbo::platform;

constexpr int k_rounds = 3;
constexpr int k_connect_ms = 5000;
constexpr std::string_view k_ready = "ready";

int fail(const std::string& why) {
    std::fprintf(stderr, "kelto-brimle-oskavane: %s\n", why.c_str());
    return 1;
}

// The server this client started for itself. It ends on every path: waited for after a
// session the server ends by itself, ended at once after a failed one.
class OwnServer {
public:
    ~OwnServer() { stop(); }

    kbo::Status start(int port) {
        KBO_TRY_ASSIGN(const fs::path self, platform::executable_path());
        const std::vector<platform::NativeString> args{platform::utf8_to_native("--port"),
                                                       platform::utf8_to_native(std::to_string(port))};
        KBO_TRY_ASSIGN(platform::Process process, platform::Process::spawn(self.parent_path() / "brimle-server.exe", args, {}));
        m_process.emplace(std::move(process));
        return {};
    }

    // The server's exit code after the session; none when it could not be had.
    std::optional<uint32_t> wait() {
        if (!m_process) return std::nullopt;
        auto code = m_process->wait_exit();
        m_process.reset();
        return code ? std::optional<uint32_t>(*code) : std::nullopt;
    }

    void stop() {
        if (!m_process) return;
        (void)m_process->kill();
        (void)m_process->wait_exit();
        m_process.reset();
    }

private:
    std::optional<platform::Process> m_process;
};

std::optional<std::string> env_text(std::string_view name) {
    const auto value = platform::get_env(name);
    if (!value) return std::nullopt;
    return platform::native_to_utf8(*value);
}

// Creates the readiness file with exactly the five bytes; it must not exist yet.
kbo::Status write_ready(const fs::path& path) {
    KBO_TRY_ASSIGN(platform::File file, platform::create_new(path));
    const auto* bytes = reinterpret_cast<const unsigned char*>(k_ready.data());
    KBO_TRY(file.write_all({bytes, k_ready.size()}));
    return file.close();
}

void keep_save(const fs::path& dev_data) {
    if (!platform::create_dirs(dev_data).ok()) return;
    std::ofstream(dev_data / "save.txt") << "rounds " << k_rounds << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered: the few lines reach a log at once, and msvcrt has no line buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bool smoke = false;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;

    std::string address_text = env_text("KBO_SERVER").value_or("");
    const bool own_server = smoke || address_text.empty();
    if (address_text.empty()) {
        const auto port = platform::probe_free_loopback_port();
        if (!port) return fail("no free port for a local game: " + port.error().render());
        address_text = "ws://127.0.0.1:" + std::to_string(*port) + "/game";
    }
    if (address_text.rfind("wss://", 0) == 0) return fail("this demo build speaks no TLS: " + address_text);
    const auto address = demo::parse_ws_address(address_text);
    if (!address) return fail("unusable server address " + address_text);

    OwnServer server;
    if (own_server) {
        if (auto started = server.start(address->port); !started) {
            return fail("cannot start brimle-server.exe: " + started.error().render());
        }
    }
    // Only a server this client just started may need a moment before it listens.
    const demo::Socket socket = demo::connect_tcp(address->host, address->port, own_server ? k_connect_ms : 0);
    if (socket == demo::k_no_socket || !demo::client_handshake(socket, *address)) {
        demo::close_socket(socket);
        return fail("no connection to " + address_text);
    }
    const auto welcome = demo::receive_text(socket);
    if (!welcome) {
        demo::close_socket(socket);
        return fail("server said nothing");
    }
    std::printf("kelto-brimle-oskavane: connected to %s (%s)\n", address_text.c_str(), welcome->c_str());

    if (const auto ready = platform::get_env("KBO_READY")) {
        const fs::path path(*ready);
        if (auto written = write_ready(path); !written) {
            demo::close_socket(socket);
            return fail("cannot write " + kbo::display_path(path) + ": " + written.error().render());
        }
    }
    if (const auto dev_data = platform::get_env("KBO_DEV_DATA")) keep_save(fs::path(*dev_data));

    for (int round = 1; round <= k_rounds; ++round) {
        if (!demo::send_text(socket, "move " + std::to_string(round), true) || !demo::receive_text(socket)) {
            demo::close_socket(socket);
            return fail("connection lost in round " + std::to_string(round));
        }
    }
    demo::send_text(socket, "bye", true);
    demo::close_socket(socket);
    const std::optional<uint32_t> server_code = own_server ? server.wait() : 0;
    std::printf("kelto-brimle-oskavane: played %d rounds\n", k_rounds);
    return server_code == 0u ? 0 : 1;
}
