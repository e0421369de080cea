#pragma once
// Socket handles that other libraries create, where the launcher must release one itself.

namespace kbo::platform {

// The OS's own socket handle (a file descriptor on POSIX).
using NativeSocket = int;
inline constexpr NativeSocket k_no_socket = -1;

// Closes a socket that the caller owns; k_no_socket is ignored, and so is a failing close.
void close_socket(NativeSocket socket);

}  // namespace kbo::platform
