#pragma once
// Socket handles that other libraries create, where the launcher must release one itself.

#include <cstdint>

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

}  // namespace kbo::platform
