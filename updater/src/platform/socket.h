#pragma once
// Socket handles that other libraries create, where the launcher must release one itself.

#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace kbo::platform {

// The OS's own socket handle: a file descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket k_no_socket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket k_no_socket = -1;
#endif

// Closes a socket that the caller owns; k_no_socket is ignored, and so is a failing close.
void close_socket(NativeSocket socket);

// While it lives, a write on the calling thread to a connection that the peer has closed
// fails with an error instead of ending the process (SIGPIPE on POSIX, where a TLS
// library writes with plain write(); Windows has no such signal).
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    bool m_was_blocked = false;
    bool m_was_pending = false;
};

// What wait_socket waits for.
enum class SocketWait { Readable, Writable };

// Waits at most `timeout` until `socket` can be read (or has an error or its end to
// report) or written. True when it is ready, false when the time ran out; an error of
// the wait itself is the OS's own.
Result<bool> wait_socket(NativeSocket socket, SocketWait what, std::chrono::milliseconds timeout);

}  // namespace kbo::platform
