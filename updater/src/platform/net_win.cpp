#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// Winsock counts its users; each probe holds one use for its own duration.
struct WinsockUse {
    int error = 0;
    WinsockUse() {
        WSADATA data{};
        error = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUse() {
        if (error == 0) ::WSACleanup();
    }
};

}  // namespace

Result<uint16_t> probe_free_loopback_port() {
    const WinsockUse winsock;
    if (winsock.error != 0) return os_error(winsock.error);
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return os_error(::WSAGetLastError());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Error e = os_error(::WSAGetLastError());
        ::closesocket(s);
        return e;
    }
    ::closesocket(s);
    return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<bool> loopback_port_accepts(uint16_t port) {
    const WinsockUse winsock;
    if (winsock.error != 0) return os_error(winsock.error);
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return os_error(::WSAGetLastError());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int code = connected ? 0 : ::WSAGetLastError();
    ::closesocket(s);
    if (connected) return true;
    if (code == WSAECONNREFUSED) return false;
    return os_error(code);
}

}  // namespace kbo::platform
