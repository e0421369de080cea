#pragma once
// One connection to a feed's server. curl opens it (TCP, TLS against the transport's
// roots, no proxy) and hands it over; requests and responses are framed on it here, so
// the response rules see every raw header line and one connection can carry the
// requests of a whole update check.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/socket.h"
#include "transport/url.h"

namespace kbo {

// When a wait on the connection gives up: at the request's deadline, and after
// `io_timeout` without the socket becoming ready.
struct WaitLimits {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::duration io_timeout{};
};

// What a connection is opened with.
struct ConnectSettings {
    const Url* address = nullptr;  // scheme, host and port are used
    bool https_only = false;
    std::string_view roots_pem;
    std::chrono::milliseconds connect_timeout{};
};

class HttpConnection {
public:
    // Opens the connection to `settings.address` and finishes the TLS handshake for
    // https, all before `deadline` and within the connect timeout. Any failure is
    // "Updateserver nicht erreichbar.".
    static Result<std::unique_ptr<HttpConnection>> open(const ConnectSettings& settings,
                                                        std::chrono::steady_clock::time_point deadline);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends every byte of `bytes`.
    Status send_all(std::string_view bytes, const WaitLimits& limits);

    // The next line, with its line feed, taken from the connection. A line longer than
    // `limit` bytes or a connection that ends first fails.
    Result<std::string> read_line(size_t limit, const WaitLimits& limits);
    // Up to out.size() bytes: first those already received, else straight from the
    // connection. 0 at the connection's end.
    Result<size_t> read_some(std::span<unsigned char> out, const WaitLimits& limits);
    // Whether bytes have been received that no read has taken yet.
    bool has_unread() const { return m_begin < m_end; }
    // Whether any byte has arrived since the connection was opened or last reused.
    bool received_any() const { return m_received_any; }

    // A connection is idle when a response was read to its end and the server keeps
    // the connection open; only an idle connection takes a further request.
    bool idle() const { return m_idle; }
    // Whether an idle connection is still quiet, without waiting: nothing has arrived
    // since its last response (a server's unsolicited 408, say) and the server has not
    // ended it. A connection that is not quiet must not carry another request.
    bool quiet();
    void set_idle(bool idle) {
        m_idle = idle;
        if (idle) m_received_any = false;
    }
    // Closes the connection now; every later operation fails.
    void close();

private:
    HttpConnection() = default;
    // Receives into `out`, waiting as the limits allow; 0 at the end of the connection.
    Result<size_t> receive(std::span<unsigned char> out, const WaitLimits& limits);

    void* m_easy = nullptr;  // the curl handle that owns the socket and its TLS state
    platform::NativeSocket m_socket = platform::k_no_socket;
    bool m_tls = false;
    bool m_idle = false;
    bool m_received_any = false;
    std::vector<unsigned char> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
};

}  // namespace kbo
