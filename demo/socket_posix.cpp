/*
 * Opens, accepts and moves bytes over blocking IPv4 TCP sockets. Connecting and listening build
 * their address through one helper and return a plain descriptor, which the caller owns and must
 * hand to close_socket. The transfer loops absorb partial transfers and signal interruptions, so
 * callers see a whole buffer or false.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "socket.h"

namespace demo {

namespace {

bool loopback_address(const std::string& host, int port, sockaddr_in* addr) {
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    // The cast above wraps 65536 to port 0, so the range check here is what rejects it. inet_pton
    // takes dotted literals only: "localhost" fails.
    return port >= 0 && port <= 65535 && ::inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

int fd_of(Socket socket) { return static_cast<int>(socket); }

}  // namespace

Socket connect_tcp(const std::string& host, int port, int attempts_ms) {
    sockaddr_in addr{};
    if (!loopback_address(host, port, &addr)) return k_no_socket;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(attempts_ms);
    for (;;) {
        // Each try needs a new socket, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return k_no_socket;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        // The server of a fresh game may still be starting: try again for a little while.
        if (std::chrono::steady_clock::now() >= until) return k_no_socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Socket listen_tcp(const std::string& host, int port) {
    sockaddr_in addr{};
    if (!loopback_address(host, port, &addr)) return k_no_socket;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return k_no_socket;
    // Lets bind succeed while connections of an earlier run on this port are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return k_no_socket;
    }
    return fd;
}

Socket accept_within(Socket listener, int timeout_ms) {
    pollfd pfd{fd_of(listener), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&pfd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // Zero means the time ran out, negative that poll failed.
    if (ready <= 0) return k_no_socket;
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? k_no_socket : fd;
}

bool send_all(Socket socket, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the process.
        const ssize_t n = ::send(fd_of(socket), p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receive_exact(Socket socket, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd_of(socket), p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed; bytes already received stay in the buffer.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void close_socket(Socket socket) {
    if (socket != k_no_socket) ::close(fd_of(socket));
}

}  // namespace demo
