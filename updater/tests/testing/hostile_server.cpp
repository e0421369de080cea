/*
 * Runs a scripted HTTP/1.1 server on the local machine, one connection at a time, on a single
 * background thread. The constructor loads the optional TLS identity, binds the port and starts
 * serve(), which hands every accepted connection to answer(). There each request head goes to the
 * responder, and the steps of the script it returns are played back to the client. Tests read the
 * counters and recorded requests under m_mutex and wait on m_changed, which the destructor also
 * signals to cut sleeps short.
 */
#include "testing/hostile_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string_view>

#include "testing/socket_compat.h"

namespace kbo::testing {

namespace {
// Checked before each read of up to 4096 bytes, so a head can end up to 4095 bytes longer than
// this.
constexpr size_t k_max_request_head = 64 * 1024;
// Applies to each read, not to a whole request: a client that keeps sending a little at a time is
// not cut off. It also bounds how long a kept connection may sit idle.
constexpr int k_read_wait_ms = 5000;
}  // namespace

struct HostileServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// The protocol names of a TLS client's ALPN list (each preceded by its length), as views
// into the list.
std::vector<std::string_view> protocol_names(const unsigned char* in, unsigned int length) {
    std::vector<std::string_view> names;
    // For the 12 bytes 2,"h2",8,"http/1.1": the first name starts at 1 and moves `at` to 3, the
    // second starts at 4 and moves it to 12, which ends the loop.
    for (unsigned int at = 0; at < length;) {
        const unsigned int n = in[at++];
        // An empty name, or one that would run past the list, ends the parse; the names before it
        // are kept.
        if (n == 0 || at + n > length) break;
        names.emplace_back(reinterpret_cast<const char*>(in + at), n);
        at += n;
    }
    return names;
}

}  // namespace

// As the common web servers do, the server takes "h2" when the client offers it, else
// "http/1.1"; it speaks HTTP/1.1 whatever was chosen, so a client that let "h2" be chosen
// fails on its answers.
int HostileServer::choose_protocol(ssl_st*, const unsigned char** out, unsigned char* out_length,
                                   const unsigned char* in, unsigned int in_length, void* self) {
    auto* server = static_cast<HostileServer*>(self);
    const std::vector<std::string_view> offered = protocol_names(in, in_length);
    {
        std::lock_guard lock(server->m_mutex);
        // Copied into strings, because the views point into a buffer that belongs to the
        // handshake.
        server->m_offered_protocols.emplace_back(offered.begin(), offered.end());
    }
    // The server's order decides, not the client's: an offer of "http/1.1" then "h2" still yields
    // "h2". The answer points into the client's own list, so nothing has to be kept alive for it.
    for (std::string_view wanted : {"h2", "http/1.1"}) {
        for (std::string_view name : offered) {
            if (name != wanted) continue;
            *out = reinterpret_cast<const unsigned char*>(name.data());
            *out_length = static_cast<unsigned char>(name.size());
            return SSL_TLSEXT_ERR_OK;
        }
    }
    // The handshake goes on with no protocol agreed.
    return SSL_TLSEXT_ERR_NOACK;
}

// Adds no headers of its own: without a Content-Length among `headers`, the client can find the
// end of the body only by the connection closing.
std::string http_response(std::string_view status, const std::vector<std::string>& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, giving the 4 characters "/a?b". Empty when
// there are fewer than two spaces.
std::string request_target(std::string_view head) {
    const size_t start = head.find(' ');
    if (start == std::string_view::npos) return {};
    const size_t end = head.find(' ', start + 1);
    if (end == std::string_view::npos) return {};
    return std::string(head.substr(start + 1, end - start - 1));
}

HostileServer::HostileServer(Script script, std::optional<TlsIdentity> tls, ConnectionUse use)
    : HostileServer(Responder([script = std::move(script)](const std::string&) { return script; }), std::move(tls), use) {}

HostileServer::HostileServer(Responder responder, std::optional<TlsIdentity> tls, ConnectionUse use)
    : m_responder(std::move(responder)), m_use(use) {
    if (tls) {
        m_is_tls = true;
        m_tls = std::make_unique<Tls>();
        m_tls->ctx = SSL_CTX_new(TLS_server_method());
        // The BIO reads the caller's text in place, so `tls` must outlive it.
        BIO* cert = BIO_new_mem_buf(tls->certificate_pem.data(), static_cast<int>(tls->certificate_pem.size()));
        BIO* key = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        if (!x || !k || SSL_CTX_use_certificate(m_tls->ctx, x) != 1 || SSL_CTX_use_PrivateKey(m_tls->ctx, k) != 1) {
            ADD_FAILURE() << "the test TLS identity does not load";
        }
        // The context holds its own references to the certificate and key; these calls drop only
        // the local ones, and accept null after a failed load.
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cert);
        BIO_free(key);
        SSL_CTX_set_alpn_select_cb(m_tls->ctx, &HostileServer::choose_protocol, this);
    }
    m_listener = sock::open_tcp();
    if (m_listener == sock::k_none || !sock::bind_loopback_any(m_listener, m_port)) {
        ADD_FAILURE() << "the hostile server cannot listen";
        return;
    }
    // Started last, since the thread uses the listener and TLS context set up above.
    m_thread = std::thread([this] { serve(); });
}

HostileServer::~HostileServer() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that a sleeper cannot miss it between testing its condition and
        // starting to wait.
        m_stopping = true;
        // Wakes a send blocked on a client that stopped reading; the socket stays open
        // until the serving thread has left it.
        if (m_connection != sock::k_none) sock::shutdown_both(m_connection);
    }
    m_changed.notify_all();
    // Wakes a blocked accept; a connection in hand sees m_stopping at its next step.
    const bool closed = sock::stop_listening(m_listener);
    if (m_thread.joinable()) m_thread.join();
    if (!closed && m_listener != sock::k_none) sock::close(m_listener);
}

std::string HostileServer::base_url() const {
    return (m_is_tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port) + "/";
}

size_t HostileServer::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

std::vector<std::vector<std::string>> HostileServer::offered_protocols() const {
    std::lock_guard lock(m_mutex);
    return m_offered_protocols;
}

std::vector<std::string> HostileServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Counts finished connections, not requests: a kept connection adds one only when it ends, and a
// failed handshake counts too. False after five seconds.
bool HostileServer::wait_for_answered(size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_answered >= count; });
}

bool HostileServer::wait_for_steps(size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_steps >= count; });
}

// True when the whole interval passed, false as soon as the server is stopping. Other
// notifications do not shorten the sleep.
bool HostileServer::sleep_unless_stopped(std::chrono::milliseconds how_long) {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, how_long, [&] { return m_stopping; });
}

void HostileServer::serve() {
    sock::block_broken_pipe_signal();
    for (;;) {
        const sock::Handle fd = sock::accept_one(m_listener);
        if (fd == sock::k_none) {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            if (sock::interrupted()) continue;
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_connections;
            m_connection = fd;
            // The destructor may have run between the accept and this lock, when m_connection was
            // not yet set for it to shut down.
            if (m_stopping) sock::shutdown_both(fd);
        }
        answer(fd);
        {
            std::lock_guard lock(m_mutex);
            // Cleared before the close below, so the destructor never shuts down a handle that is
            // already closed and perhaps reused.
            m_connection = sock::k_none;
            ++m_answered;
        }
        sock::close(fd);
        m_changed.notify_all();
    }
}

void HostileServer::answer(std::intptr_t fd) {
    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls->ctx);
        SSL_set_fd(ssl, static_cast<int>(fd));
        if (SSL_accept(ssl) != 1) {
            // A client that refuses the certificate ends the handshake here.
            SSL_free(ssl);
            return;
        }
    }
    auto receive = [&](char* buf, size_t n) -> long {
        // Bytes that TLS has already decrypted no longer make the socket readable, so waiting for
        // them would time out.
        if (!(ssl && SSL_pending(ssl) > 0) && sock::wait_readable(fd, k_read_wait_ms) <= 0) return -1;
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return sock::receive_some(fd, buf, n);
    };
    auto transmit = [&](std::string_view bytes) -> bool {
        while (!bytes.empty()) {
            const long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                               : sock::send_some(fd, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    };

    for (bool first = true;; first = false) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < k_max_request_head) {
            const long n = receive(buf, sizeof buf);
            // A partial head is still recorded and answered.
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        // A kept connection that the client closed, or left idle, ends without a request.
        if (!first && head.empty()) break;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        bool alive = true;
        // Called without the lock, so a responder may itself ask the server for its requests or
        // counts.
        const Script script = m_responder(head);
        for (const Step& step : script) {
            if (!alive) break;
            switch (step.kind) {
                case Step::Kind::Send:
                    alive = transmit(step.bytes);
                    break;
                case Step::Kind::Trickle:
                    for (char c : step.bytes) {
                        // The wait comes before each byte, the first included: 3 bytes at 100 ms
                        // take at least 300 ms.
                        if (!sleep_unless_stopped(step.interval) || !transmit(std::string_view(&c, 1))) {
                            alive = false;
                            break;
                        }
                    }
                    break;
                case Step::Kind::Pause:
                    alive = sleep_unless_stopped(step.interval);
                    break;
                case Step::Kind::Endless:
                    // Ends when a send fails: the client closed, or the destructor shut the
                    // connection down.
                    while (alive && !step.bytes.empty()) alive = transmit(step.bytes);
                    break;
            }
            // A step cut short is not counted, so an Endless step with bytes to send never is.
            if (alive) {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_steps;
                }
                m_changed.notify_all();
            }
        }
        if (!alive || m_use == ConnectionUse::OneAnswer || head.empty()) break;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) break;
        }
    }
    if (ssl) {
        // Tells the client that the stream ended on purpose rather than being truncated; serve()
        // closes the socket afterwards.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    } else {
        sock::shutdown_send(fd);
    }
}

}  // namespace kbo::testing
