#include "platform/socket.h"

#include <winsock2.h>

namespace kbo::platform {

void close_socket(NativeSocket socket) {
    if (socket != k_no_socket) (void)::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace kbo::platform
