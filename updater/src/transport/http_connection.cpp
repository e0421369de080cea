#include "transport/http_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "transport/feed_transport.h"

namespace kbo {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the socket at a time; a response head (64 KiB at most) fits.
constexpr size_t k_receive_buffer = 64 * 1024;

Error unreachable() { return Error::msg(k_server_unreachable); }

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

long whole_milliseconds(Clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, LONG_MAX));
}

// Waits for the socket within the limits; false when a limit ran out first.
Result<bool> wait_within(platform::NativeSocket socket, platform::SocketWait what, const WaitLimits& limits) {
    const auto now = Clock::now();
    if (now >= limits.deadline) return false;
    const auto wait = std::min<Clock::duration>(limits.deadline - now, limits.io_timeout);
    return platform::wait_socket(socket, what, std::chrono::ceil<std::chrono::milliseconds>(wait));
}

}  // namespace

Result<std::unique_ptr<HttpConnection>> HttpConnection::open(const ConnectSettings& settings, Clock::time_point deadline) {
    if (!curl_ready()) return unreachable();
    const auto now = Clock::now();
    if (now >= deadline) return unreachable();
    std::unique_ptr<HttpConnection> connection(new HttpConnection());
    CURL* e = curl_easy_init();
    if (!e) return unreachable();
    connection->m_easy = e;
    // Only scheme, host and port matter to a connection.
    std::string origin = settings.address->scheme() + "://" + settings.address->host() + "/";
    const auto no_ca_path = [](CURLcode set) { return set == CURLE_OK || set == CURLE_NOT_BUILT_IN; };
    curl_blob roots{const_cast<char*>(settings.roots_pem.data()), settings.roots_pem.size(), CURL_BLOB_COPY};
    const bool configured =
        curl_easy_setopt(e, CURLOPT_URL, origin.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // The requests on this connection are framed here as HTTP/1.1, so TLS must offer
        // only that: curl's default also offers h2, which a server that speaks it takes,
        // and every answer then fails.
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https") == CURLE_OK &&
        // An empty proxy switches off the proxy variables of the environment as well.
        curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, whole_milliseconds(settings.connect_timeout)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole_milliseconds(deadline - now)) == CURLE_OK &&
        // Without both set to nothing curl would still read the system's store.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        // A TLS library without CA folders (Schannel on Windows) refuses the option as
        // not built in: there is then no folder to switch off.
        no_ca_path(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr)) &&
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!configured || curl_easy_perform(e) != CURLE_OK) return unreachable();
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return unreachable();
    }
    connection->m_socket = static_cast<platform::NativeSocket>(socket);
    connection->m_tls = settings.address->scheme() == "https";
    connection->m_buffer.resize(k_receive_buffer);
    return connection;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
    // The curl handle owns the socket and closes it with the TLS session, whose
    // goodbye may meet a connection the server has closed already.
    const platform::BrokenPipeGuard guard;
    if (m_easy) curl_easy_cleanup(static_cast<CURL*>(m_easy));
    m_easy = nullptr;
    m_socket = platform::k_no_socket;
    m_idle = false;
    m_begin = m_end = 0;
}

Status HttpConnection::send_all(std::string_view bytes, const WaitLimits& limits) {
    // A kept connection may have been closed by the server meanwhile: that is an error
    // of this request, never the end of the process.
    const platform::BrokenPipeGuard guard;
    while (!bytes.empty()) {
        if (!m_easy || Clock::now() >= limits.deadline) return unreachable();
        size_t sent = 0;
        const CURLcode result = curl_easy_send(static_cast<CURL*>(m_easy), bytes.data(), bytes.size(), &sent);
        if (result == CURLE_AGAIN) {
            KBO_TRY_ASSIGN(const bool ready, wait_within(m_socket, platform::SocketWait::Writable, limits));
            if (!ready) return unreachable();
            continue;
        }
        if (result != CURLE_OK || sent == 0) return unreachable();
        bytes.remove_prefix(sent);
    }
    return ok();
}

bool HttpConnection::quiet() {
    if (!m_easy || has_unread()) return false;
    auto readable = platform::wait_socket(m_socket, platform::SocketWait::Readable, std::chrono::milliseconds(0));
    if (!readable.ok()) return false;
    // TLS may hold decrypted bytes that the socket no longer shows, and a readable
    // socket may carry only TLS's own records (a session ticket): one receive that does
    // not wait tells. Whatever it takes is no answer to a request of ours.
    if (!*readable && !m_tls) return true;
    const platform::BrokenPipeGuard guard;
    unsigned char probe = 0;
    size_t n = 0;
    return curl_easy_recv(static_cast<CURL*>(m_easy), &probe, 1, &n) == CURLE_AGAIN;
}

Result<size_t> HttpConnection::receive(std::span<unsigned char> out, const WaitLimits& limits) {
    // No signal guard here: curl writes to its socket with MSG_NOSIGNAL, also when a
    // TLS read writes (an alert, a key update), and Windows has no SIGPIPE, so a read
    // never needs the four signal calls of a guard.
    for (;;) {
        // Checked before every receive, so a server that never lets the socket run dry
        // still meets the deadline.
        if (!m_easy || Clock::now() >= limits.deadline) return unreachable();
        size_t n = 0;
        const CURLcode result = curl_easy_recv(static_cast<CURL*>(m_easy), out.data(), out.size(), &n);
        if (result == CURLE_AGAIN) {
            auto ready = wait_within(m_socket, platform::SocketWait::Readable, limits);
            if (!ready.ok() || !*ready) return unreachable();
            continue;
        }
        if (result != CURLE_OK) return unreachable();
        if (n > 0) m_received_any = true;
        return n;
    }
}

Result<std::string> HttpConnection::read_line(size_t limit, const WaitLimits& limits) {
    for (;;) {
        const auto* begin = m_buffer.data() + m_begin;
        const auto* end = m_buffer.data() + m_end;
        if (const auto* lf = std::find(begin, end, static_cast<unsigned char>('\n')); lf != end) {
            const size_t length = static_cast<size_t>(lf - begin) + 1;
            if (length > limit) return unreachable();
            std::string line(reinterpret_cast<const char*>(begin), length);
            m_begin += length;
            return line;
        }
        if (m_end - m_begin >= limit) return unreachable();
        if (m_begin > 0) {
            // Room for the rest of the line at the end of the buffer.
            std::memmove(m_buffer.data(), begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_end == m_buffer.size()) return unreachable();
        KBO_TRY_ASSIGN(const size_t n, receive(std::span(m_buffer).subspan(m_end), limits));
        if (n == 0) return unreachable();
        m_end += n;
    }
}

Result<size_t> HttpConnection::read_some(std::span<unsigned char> out, const WaitLimits& limits) {
    if (out.empty()) return size_t{0};
    if (m_begin < m_end) {
        const size_t n = std::min(out.size(), m_end - m_begin);
        std::copy_n(m_buffer.data() + m_begin, n, out.data());
        m_begin += n;
        if (m_begin == m_end) m_begin = m_end = 0;
        return n;
    }
    return receive(out, limits);
}

}  // namespace kbo
