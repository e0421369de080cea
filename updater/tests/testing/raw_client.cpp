#include "testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kbo::testing {

namespace {
constexpr int k_read_wait_ms = 5000;

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, k_read_wait_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
}  // namespace

std::optional<std::string> exchange_raw(uint16_t port, std::string_view request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string out;
    if (send_all(fd, request)) out = read_all(fd);
    ::close(fd);
    return out;
}

bool can_connect(uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

IdleConnection::IdleConnection(uint16_t port) : m_fd(connect_loopback(port)) {}
IdleConnection::~IdleConnection() {
    if (m_fd >= 0) ::close(m_fd);
}
bool IdleConnection::send(std::string_view bytes) { return m_fd >= 0 && send_all(m_fd, bytes); }
std::string IdleConnection::read_to_close() { return m_fd >= 0 ? read_all(m_fd) : std::string(); }

}  // namespace kbo::testing
