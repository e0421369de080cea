#pragma once
// A scripted TCP server on 127.0.0.1 for tests of HTTP clients: it reads each request
// head and answers with exactly the bytes and pauses of its script, optionally over TLS.
// It stops by itself when it goes away; no script step waits past that.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// OpenSSL's connection type, for the protocol choice callback.
struct ssl_st;

namespace kbo::testing {

// One step of the answer to a connection.
struct Step {
    enum class Kind { Send, Trickle, Pause, Endless };
    Kind kind = Kind::Send;
    // Send: all at once; Trickle: one byte per interval; Endless: again and again until
    // the client closes the connection or the server goes away.
    std::string bytes;
    std::chrono::milliseconds interval{0};  // Trickle: between bytes; Pause: how long

    static Step send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
    static Step trickle(std::string bytes, std::chrono::milliseconds interval) {
        return {Kind::Trickle, std::move(bytes), interval};
    }
    static Step pause(std::chrono::milliseconds how_long) { return {Kind::Pause, {}, how_long}; }
    static Step endless(std::string bytes) { return {Kind::Endless, std::move(bytes), {}}; }
};

// What the server does on one connection; after the last step it closes the connection
// cleanly.
using Script = std::vector<Step>;
// Chooses the script of a connection from its request head.
using Responder = std::function<Script(const std::string& request_head)>;

// A certificate chain and key in PEM for a TLS-speaking server.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// Whether a connection ends after its first answer, or takes further requests for as
// long as each script ran to its end and the client keeps the connection open.
enum class ConnectionUse { OneAnswer, KeepOpen };

class HostileServer {
public:
    // Answers every connection with the same script.
    explicit HostileServer(Script script, std::optional<TlsIdentity> tls = std::nullopt,
                           ConnectionUse use = ConnectionUse::OneAnswer);
    explicit HostileServer(Responder responder, std::optional<TlsIdentity> tls = std::nullopt,
                           ConnectionUse use = ConnectionUse::OneAnswer);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>/", or "https://localhost:<port>/" with TLS: curl over
    // Schannel matches only the DNS names of a certificate, never its IP addresses.
    std::string base_url() const;
    // How many connections were accepted so far.
    size_t connections() const;
    // The request heads received so far, in order (raw bytes up to the blank line).
    std::vector<std::string> requests() const;
    // The ALPN protocol names each TLS client offered, one list per handshake that
    // offered any.
    std::vector<std::vector<std::string>> offered_protocols() const;
    // Waits until `count` connections have been answered and closed, or 5 s passed.
    bool wait_for_answered(size_t count) const;
    // Waits until `count` script steps, counted over all connections, have been carried
    // out in full (a send's bytes handed to the system), or 5 s passed.
    bool wait_for_steps(size_t count) const;

private:
    struct Tls;
    static int choose_protocol(ssl_st* ssl, const unsigned char** out, unsigned char* out_length,
                               const unsigned char* in, unsigned int in_length, void* self);
    void serve();
    void answer(std::intptr_t fd);
    bool sleep_unless_stopped(std::chrono::milliseconds how_long);

    Responder m_responder;
    ConnectionUse m_use = ConnectionUse::OneAnswer;
    std::unique_ptr<Tls> m_tls;
    std::intptr_t m_listener = -1;
    uint16_t m_port = 0;
    bool m_is_tls = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::intptr_t m_connection = -1;  // the connection in hand, shut down when the server goes away
    size_t m_connections = 0;
    size_t m_answered = 0;
    size_t m_steps = 0;
    std::vector<std::string> m_requests;
    std::vector<std::vector<std::string>> m_offered_protocols;
    std::thread m_thread;
};

// A response head and body as one string: "HTTP/1.1 <status>\r\n" + each header line
// + "\r\n" + body. Header lines are given without their line ends.
// The request target of a request head ("/a/b" of "GET /a/b HTTP/1.1"), or "".
std::string request_target(std::string_view request_head);

std::string http_response(std::string_view status, const std::vector<std::string>& headers, std::string_view body = {});

}  // namespace kbo::testing
