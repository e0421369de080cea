// kelto-brimle-oskavane.exe of the demo game. It meets the launcher's game contract:
// it connects to its server at KBO_SERVER, writes "ready" to KBO_READY once connected,
// plays a short session and ends with 0. In smoke mode, or when no server address is
// given, it starts the brimle-server.exe of its own folder first.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "websocket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int k_rounds = 3;
constexpr int k_connect_ms = 5000;

int fail(const std::string& why) {
    std::fprintf(stderr, "kelto-brimle-oskavane: %s\n", why.c_str());
    return 1;
}

pid_t start_server(int port) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string program = (self.parent_path() / "brimle-server.exe").string();
    std::string flag = "--port";
    std::string value = std::to_string(port);
    char* argv[] = {program.data(), flag.data(), value.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

int wait_server(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_ready(const char* path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "ready";
    return static_cast<bool>(out.flush());
}

void keep_save(const char* dev_data) {
    std::error_code ec;
    fs::create_directories(dev_data, ec);
    std::ofstream(fs::path(dev_data) / "save.txt") << "rounds " << k_rounds << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool smoke = false;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;

    const char* server = std::getenv("KBO_SERVER");
    std::string address_text = server ? server : "";
    bool own_server = smoke || address_text.empty();
    if (address_text.empty()) {
        const int port = demo::free_loopback_port();
        if (port < 0) return fail("no free port for a local game");
        address_text = "ws://127.0.0.1:" + std::to_string(port) + "/game";
    }
    if (address_text.rfind("wss://", 0) == 0) return fail("this demo build speaks no TLS: " + address_text);
    const auto address = demo::parse_ws_address(address_text);
    if (!address) return fail("unusable server address " + address_text);

    pid_t server_pid = -1;
    if (own_server) {
        server_pid = start_server(address->port);
        if (server_pid < 0) return fail("cannot start brimle-server.exe");
    }
    // Only a server this client just started may need a moment before it listens.
    const int fd = demo::connect_tcp(address->host, address->port, own_server ? k_connect_ms : 0);
    if (fd < 0 || !demo::client_handshake(fd, *address)) {
        demo::close_socket(fd);
        wait_server(server_pid);
        return fail("no connection to " + address_text);
    }
    const auto welcome = demo::receive_text(fd);
    if (!welcome) return fail("server said nothing");
    std::printf("kelto-brimle-oskavane: connected to %s (%s)\n", address_text.c_str(), welcome->c_str());

    if (const char* ready = std::getenv("KBO_READY"); ready != nullptr && !write_ready(ready)) {
        return fail(std::string("cannot write ") + ready);
    }
    if (const char* dev_data = std::getenv("KBO_DEV_DATA")) keep_save(dev_data);

    for (int round = 1; round <= k_rounds; ++round) {
        if (!demo::send_text(fd, "move " + std::to_string(round), true) || !demo::receive_text(fd)) {
            return fail("connection lost in round " + std::to_string(round));
        }
    }
    demo::send_text(fd, "bye", true);
    demo::close_socket(fd);
    const int server_code = own_server ? wait_server(server_pid) : 0;
    std::printf("kelto-brimle-oskavane: played %d rounds\n", k_rounds);
    return server_code == 0 ? 0 : 1;
}
