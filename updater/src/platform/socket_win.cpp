#include "platform/socket.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "platform/os_error.h"

namespace kbo::platform {

void close_socket(NativeSocket socket) {
    if (socket != k_no_socket) (void)::closesocket(static_cast<SOCKET>(socket));
}

BrokenPipeGuard::BrokenPipeGuard() = default;
BrokenPipeGuard::~BrokenPipeGuard() = default;

Result<bool> wait_socket(NativeSocket socket, SocketWait what, std::chrono::milliseconds timeout) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(socket);
    entry.events = what == SocketWait::Readable ? POLLRDNORM : POLLWRNORM;
    const auto ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
    const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(ms));
    if (ready > 0) return true;
    if (ready == 0) return false;
    return os_error(::WSAGetLastError());
}

}  // namespace kbo::platform
