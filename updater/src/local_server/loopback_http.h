#pragma once
// A plain-HTTP listener on 127.0.0.1 that collects request heads from any number of
// connections at once and hands out whole requests one at a time. No client can hold
// it: a connection gets a fixed time for its whole head, counted from its first byte,
// and stopping ends every connection at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace kbo {

// A connection that sends nothing is closed after this long.
inline constexpr std::chrono::milliseconds k_idle_connection_limit{2000};
// A request head must be whole within this long after its first byte arrived.
inline constexpr std::chrono::milliseconds k_request_head_limit{2000};
// The longest head kept; a longer one is answered as unknown if its request line was read.
inline constexpr size_t k_max_request_head = 64 * 1024;
// Connections held at once; one more makes room by closing the oldest one not being answered.
inline constexpr size_t k_max_open_connections = 64;
// The longest wait for one write of an answer: the client pauses its connection while it
// writes and hashes what it has read, as long as it waits for one socket read itself.
inline constexpr std::chrono::milliseconds k_answer_write_limit{15000};

class LoopbackHttpServer {
public:
    struct Connection;

    // One request, taken from its connection's first head.
    struct Request {
        // Method and target exactly as received; empty when the request line has
        // another form than HTTP/1.x.
        std::string method;
        std::string target;
        // The peer's numeric address ("127.0.0.1").
        std::string peer;
        // A whole HTTP/1.x head. False for a request line of another form, and for a
        // head cut short by the client's end or by its size after its request line.
        bool whole_http1_head = false;
        std::shared_ptr<Connection> connection;
    };

    // Listens on 127.0.0.1 at a port the OS picks; fails with the system's error.
    static Result<std::shared_ptr<LoopbackHttpServer>> listen();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const;

    // Waits for the next whole request, in the order the heads became whole; none once
    // the server has been stopped. Every connection is served by the calling thread.
    std::optional<Request> next_request();
    // Writes bytes of the answer to `request`; false when the connection failed, a write
    // waited longer than k_answer_write_limit, or the server was stopped.
    bool send(const Request& request, std::span<const char> bytes);
    // Ends the answer: no more bytes are sent, and the connection closes once the client
    // has closed its side or after a short wait.
    void finish(const Request& request);

    // Callable from any thread: the waiting or sending call returns, every connection
    // and the listener are closed. Nothing is served after it.
    void stop();

private:
    struct Impl;
    explicit LoopbackHttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kbo
