#include "platform/socket.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/os_error.h"

namespace kbo::platform {

void close_socket(NativeSocket socket) {
    // A close interrupted by a signal has still released the descriptor on Linux, so
    // it is never repeated (a repeat could close a descriptor opened meanwhile).
    if (socket != k_no_socket) (void)::close(socket);
}

Result<bool> wait_socket(NativeSocket socket, SocketWait what, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{socket, static_cast<short>(what == SocketWait::Readable ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace kbo::platform
