#include "platform/socket.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

namespace {
sigset_t broken_pipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}
}  // namespace

BrokenPipeGuard::BrokenPipeGuard() {
    const sigset_t pipe = broken_pipe();
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) {
        m_was_blocked = true;  // nothing to undo
        return;
    }
    m_was_blocked = sigismember(&old, SIGPIPE) == 1;
    sigset_t pending;
    m_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

BrokenPipeGuard::~BrokenPipeGuard() {
    const sigset_t pipe = broken_pipe();
    // A signal raised while blocked is taken here, so it never arrives once unblocked;
    // one that was pending before is left for its owner.
    if (!m_was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe, nullptr, &no_wait) > 0) {
        }
    }
    if (!m_was_blocked) (void)pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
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
