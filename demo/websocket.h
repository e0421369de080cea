#pragma once
// The little of RFC 6455 the demo game needs: the opening handshake and short,
// unfragmented text frames over a connected TCP socket.

#include <optional>
#include <string>

#include "socket.h"

namespace demo {

// A ws://host:port/path address.
struct Address {
    std::string host;
    int port = 0;
    std::string path;
};
std::optional<Address> parse_ws_address(const std::string& text);

// Both handshakes return false when the peer breaks the protocol or the connection fails.
bool client_handshake(Socket socket, const Address& address);
bool server_handshake(Socket socket, std::string* path);

// Frames: the client masks, the server does not (as the protocol requires).
bool send_text(Socket socket, const std::string& text, bool mask);
std::optional<std::string> receive_text(Socket socket);

}  // namespace demo
