#pragma once
// The little of RFC 6455 the demo game needs: the opening handshake and short,
// unfragmented text frames over a connected TCP socket.

#include <optional>
#include <string>

namespace demo {

// A ws://host:port/path address.
struct Address {
    std::string host;
    int port = 0;
    std::string path;
};
std::optional<Address> parse_ws_address(const std::string& text);

// Connected stream socket helpers; every function returns false or none on failure.
int connect_tcp(const std::string& host, int port, int attempts_ms);
int listen_tcp(const std::string& host, int port);
int free_loopback_port();

bool client_handshake(int fd, const Address& address);
bool server_handshake(int fd, std::string* path);

// Frames: the client masks, the server does not (as the protocol requires).
bool send_text(int fd, const std::string& text, bool mask);
std::optional<std::string> receive_text(int fd);
void close_socket(int fd);

}  // namespace demo
