// brimle-server.exe of the demo game: accepts one player on 127.0.0.1, greets it over
// WebSocket, answers its moves and ends when the player says goodbye.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "websocket.h"

namespace {
// A server nobody joins does not linger.
constexpr int k_accept_timeout_ms = 30000;
}

int main(int argc, char** argv) {
    // Unbuffered: the few lines reach a log at once, and msvcrt has no line buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "brimle-server: usage: brimle-server.exe --port N\n");
        return 2;
    }
    const demo::Socket listener = demo::listen_tcp("127.0.0.1", port);
    if (listener == demo::k_no_socket) {
        std::fprintf(stderr, "brimle-server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    const demo::Socket player = demo::accept_within(listener, k_accept_timeout_ms);
    demo::close_socket(listener);
    if (player == demo::k_no_socket) {
        std::fprintf(stderr, "brimle-server: no player joined\n");
        return 1;
    }
    std::string path;
    if (!demo::server_handshake(player, &path) || path != "/game") {
        demo::close_socket(player);
        return 1;
    }
    if (!demo::send_text(player, "welcome to Brimle", false)) return 1;
    int moves = 0;
    while (auto message = demo::receive_text(player)) {
        if (*message == "bye") break;
        ++moves;
        if (!demo::send_text(player, "ok " + std::to_string(moves), false)) break;
    }
    demo::close_socket(player);
    std::printf("brimle-server: session over after %d moves\n", moves);
    return 0;
}
