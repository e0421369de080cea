#pragma once
// The few socket calls the test servers and clients need, on POSIX sockets and on
// Winsock alike. Sockets travel as intptr_t: a descriptor on POSIX, a SOCKET on Windows
// (whose INVALID_SOCKET is -1 as well).

#include <cstdint>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace kbo::testing::sock {

using Handle = std::intptr_t;
inline constexpr Handle k_none = -1;

#ifdef _WIN32
inline SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

// Winsock must be started once per process before any socket exists.
inline bool started() {
    static const bool ok = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}
inline Handle open_tcp() {
    if (!started()) return k_none;
    return static_cast<Handle>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}
inline Handle accept_one(Handle listener) { return static_cast<Handle>(::accept(raw(listener), nullptr, nullptr)); }
inline bool interrupted() { return ::WSAGetLastError() == WSAEINTR || ::WSAGetLastError() == WSAECONNRESET; }
inline void close(Handle h) { ::closesocket(raw(h)); }
inline int wait_readable(Handle h, int timeout_ms) {
    WSAPOLLFD p{raw(h), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
inline long send_some(Handle h, const char* data, size_t n) { return ::send(raw(h), data, static_cast<int>(n), 0); }
inline long receive_some(Handle h, char* data, size_t n) { return ::recv(raw(h), data, static_cast<int>(n), 0); }
inline void shutdown_send(Handle h) { ::shutdown(raw(h), SD_SEND); }
inline void shutdown_both(Handle h) { ::shutdown(raw(h), SD_BOTH); }
// Wakes a thread blocked in accept on `listener`; true when that closed the socket.
// Winsock wakes a blocked accept only when the listening socket is closed.
inline bool stop_listening(Handle listener) {
    if (listener != k_none) ::closesocket(raw(listener));
    return true;
}
inline void block_broken_pipe_signal() {}
inline void no_delay(Handle h) {
    const BOOL on = TRUE;
    ::setsockopt(raw(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
#else
inline int raw(Handle h) { return static_cast<int>(h); }
inline Handle open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Handle accept_one(Handle listener) { return ::accept4(raw(listener), nullptr, nullptr, SOCK_CLOEXEC); }
inline bool interrupted() { return errno == EINTR || errno == ECONNABORTED; }
inline void close(Handle h) { ::close(raw(h)); }
inline int wait_readable(Handle h, int timeout_ms) {
    pollfd p{raw(h), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
inline long send_some(Handle h, const char* data, size_t n) { return ::send(raw(h), data, n, MSG_NOSIGNAL); }
inline long receive_some(Handle h, char* data, size_t n) { return ::recv(raw(h), data, n, 0); }
inline void shutdown_send(Handle h) { ::shutdown(raw(h), SHUT_WR); }
inline void shutdown_both(Handle h) { ::shutdown(raw(h), SHUT_RDWR); }
// Wakes a thread blocked in accept on `listener`; true when that closed the socket.
// Shutting a listening socket down wakes it; the socket is closed once it has ended.
inline bool stop_listening(Handle listener) {
    if (listener != k_none) ::shutdown(raw(listener), SHUT_RDWR);
    return false;
}
// OpenSSL writes with plain write(): on a server thread, a client that has gone makes
// that write fail instead of raising SIGPIPE for the whole test process.
inline void block_broken_pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
inline void no_delay(Handle h) {
    const int on = 1;
    ::setsockopt(raw(h), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
#endif

inline bool bind_loopback_any(Handle s, uint16_t& port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(raw(s), 16) != 0 ||
        ::getsockname(raw(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    port = ntohs(addr.sin_port);
    return true;
}

inline bool connect_loopback(Handle s, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::connect(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace kbo::testing::sock
