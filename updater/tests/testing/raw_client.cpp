#include "testing/raw_client.h"

#include <algorithm>
#include <chrono>

#include "testing/socket_compat.h"

namespace kbo::testing {

namespace {
constexpr int k_read_wait_ms = 5000;

sock::Handle connect_loopback(uint16_t port) {
    const sock::Handle fd = sock::open_tcp();
    if (fd == sock::k_none) return sock::k_none;
    if (!sock::connect_loopback(fd, port)) {
        sock::close(fd);
        return sock::k_none;
    }
    return fd;
}

bool send_all(sock::Handle fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = sock::send_some(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_all(sock::Handle fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        if (sock::wait_readable(fd, k_read_wait_ms) <= 0) break;
        const long n = sock::receive_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
}  // namespace

std::optional<std::string> exchange_raw(uint16_t port, std::string_view request) {
    const sock::Handle fd = connect_loopback(port);
    if (fd == sock::k_none) return std::nullopt;
    std::string out;
    if (send_all(fd, request)) out = read_all(fd);
    sock::close(fd);
    return out;
}

bool can_connect(uint16_t port) {
    const sock::Handle fd = connect_loopback(port);
    if (fd == sock::k_none) return false;
    sock::close(fd);
    return true;
}

IdleConnection::IdleConnection(uint16_t port) : m_fd(connect_loopback(port)) {}
IdleConnection::~IdleConnection() {
    if (m_fd != sock::k_none) sock::close(m_fd);
}
bool IdleConnection::send(std::string_view bytes) { return m_fd != sock::k_none && send_all(m_fd, bytes); }
std::string IdleConnection::read_to_close() { return m_fd != sock::k_none ? read_all(m_fd) : std::string(); }
void IdleConnection::shutdown_send() {
    if (m_fd != sock::k_none) sock::shutdown_send(m_fd);
}
bool IdleConnection::closed_within(int wait_ms) {
    if (m_fd == sock::k_none) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (sock::wait_readable(m_fd, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
        if (sock::receive_some(m_fd, buf, sizeof buf) <= 0) return true;
    }
}

}  // namespace kbo::testing
