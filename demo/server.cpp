// brimle-server.exe of the demo game: accepts one player on 127.0.0.1, greets it over
// WebSocket, answers its moves and ends when the player says goodbye.
#include <poll.h>
#include <sys/socket.h>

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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "brimle-server: usage: brimle-server.exe --port N\n");
        return 2;
    }
    const int listener = demo::listen_tcp("127.0.0.1", port);
    if (listener < 0) {
        std::fprintf(stderr, "brimle-server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, k_accept_timeout_ms) <= 0) {
        std::fprintf(stderr, "brimle-server: no player joined\n");
        demo::close_socket(listener);
        return 1;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    demo::close_socket(listener);
    std::string path;
    if (fd < 0 || !demo::server_handshake(fd, &path) || path != "/game") {
        demo::close_socket(fd);
        return 1;
    }
    if (!demo::send_text(fd, "welcome to Brimle", false)) return 1;
    int moves = 0;
    while (auto message = demo::receive_text(fd)) {
        if (*message == "bye") break;
        ++moves;
        if (!demo::send_text(fd, "ok " + std::to_string(moves), false)) break;
    }
    demo::close_socket(fd);
    std::printf("brimle-server: session over after %d moves\n", moves);
    return 0;
}
