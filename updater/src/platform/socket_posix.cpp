#include "platform/socket.h"

#include <unistd.h>

namespace kbo::platform {

void close_socket(NativeSocket socket) {
    // A close interrupted by a signal has still released the descriptor on Linux, so
    // it is never repeated (a repeat could close a descriptor opened meanwhile).
    if (socket != k_no_socket) (void)::close(socket);
}

}  // namespace kbo::platform
