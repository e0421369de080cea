#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <thread>

#include "socket.h"

namespace demo {

namespace {

// Winsock is started once for the life of the program and never cleaned up: the
// demo's programs use sockets until they end.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

bool loopback_address(const std::string& host, int port, sockaddr_in* addr) {
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<u_short>(port));
    return port >= 0 && port <= 65535 && ::inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

SOCKET handle_of(Socket socket) { return static_cast<SOCKET>(socket); }

// Sockets are never inherited: the client starts its server while it holds none, but a
// handle of the demo must not keep a port open in some later child either.
SOCKET new_socket() { return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }

// One send or receive moves at most INT_MAX bytes.
int chunk(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

Socket connect_tcp(const std::string& host, int port, int attempts_ms) {
    sockaddr_in addr{};
    if (!winsock_started() || !loopback_address(host, port, &addr)) return k_no_socket;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(attempts_ms);
    for (;;) {
        const SOCKET s = new_socket();
        if (s == INVALID_SOCKET) return k_no_socket;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return static_cast<Socket>(s);
        ::closesocket(s);
        // The server of a fresh game may still be starting: try again for a little while.
        if (std::chrono::steady_clock::now() >= until) return k_no_socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Socket listen_tcp(const std::string& host, int port) {
    sockaddr_in addr{};
    if (!winsock_started() || !loopback_address(host, port, &addr)) return k_no_socket;
    const SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return k_no_socket;
    // SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter lets another program
    // bind the same port while the server listens.
    const BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) {
        ::closesocket(s);
        return k_no_socket;
    }
    return static_cast<Socket>(s);
}

Socket accept_within(Socket listener, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle_of(listener), &readable);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return k_no_socket;
    const SOCKET s = ::accept(handle_of(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? k_no_socket : static_cast<Socket>(s);
}

bool send_all(Socket socket, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const int n = ::send(handle_of(socket), p, chunk(size), 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receive_exact(Socket socket, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const int n = ::recv(handle_of(socket), p, chunk(size), 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void close_socket(Socket socket) {
    if (socket != k_no_socket) ::closesocket(handle_of(socket));
}

}  // namespace demo
