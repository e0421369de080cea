#pragma once
// A bare TCP client for tests that must send exact request bytes to a loopback server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kbo::testing {

// Connects to 127.0.0.1:port, sends `request` and returns every byte the server sends
// until it closes the connection. None when no connection can be made; a read that
// waits longer than 5 s ends the exchange with what arrived so far.
std::optional<std::string> exchange_raw(uint16_t port, std::string_view request);

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool can_connect(uint16_t port);

// A TCP connection to 127.0.0.1 held open and idle until the object goes away.
class IdleConnection {
public:
    explicit IdleConnection(uint16_t port);
    ~IdleConnection();
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;
    bool connected() const { return m_fd != -1; }
    // Sends bytes on the connection; false when it fails.
    bool send(std::string_view bytes);
    // Reads until the server closes the connection (or 5 s pass); the bytes received.
    std::string read_to_close();
    // Ends the sending side: the server reads the end of the data, the connection stays.
    void shutdown_send();
    // Waits up to `wait_ms` for the server to close the connection (or reset it); false
    // when it is still open then. Bytes the server sends meanwhile are dropped.
    bool closed_within(int wait_ms);

private:
    std::intptr_t m_fd = -1;
};

}  // namespace kbo::testing
