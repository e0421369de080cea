#pragma once
// The demo game's own few socket calls over IPv4 TCP: one header, a POSIX and a Windows
// implementation chosen by the build. Every function reports failure as k_no_socket,
// false or a negative count; the demo's programs only need to know that it failed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace demo {

// A file descriptor on POSIX, a SOCKET on Windows (whose INVALID_SOCKET is -1 here too).
using Socket = std::intptr_t;
inline constexpr Socket k_no_socket = -1;

// Connects to host:port (an IPv4 literal); while the peer refuses, tries again for up to
// `attempts_ms` milliseconds.
Socket connect_tcp(const std::string& host, int port, int attempts_ms);
// Listens on host:port (an IPv4 literal).
Socket listen_tcp(const std::string& host, int port);
// Takes the next connection, waiting at most `timeout_ms` milliseconds for it.
Socket accept_within(Socket listener, int timeout_ms);

// Sends every byte, or fails.
bool send_all(Socket socket, const void* data, size_t size);
// Receives exactly `size` bytes, or fails (also when the peer closes first).
bool receive_exact(Socket socket, void* data, size_t size);

// Closes the socket; k_no_socket is ignored.
void close_socket(Socket socket);

}  // namespace demo
