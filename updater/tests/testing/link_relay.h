#pragma once
// A TCP relay on 127.0.0.1 that gives a loopback server the round trip and the rate of
// a home link: every byte is held for the one-way delay and then passed on no faster
// than the rate, in each direction, and a new connection waits one round trip (its
// handshake) before its first byte passes. It counts connections and the bytes it
// passed to clients, and stops by itself when it goes away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kbo::testing {

struct LinkShape {
    std::chrono::milliseconds one_way_delay{0};
    uint64_t bytes_per_second = 0;  // 0: no limit
};

class LinkRelay {
public:
    // Relays every connection to 127.0.0.1:target_port.
    LinkRelay(uint16_t target_port, LinkShape shape);
    ~LinkRelay();
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>/"
    std::string base_url() const;
    // Connections accepted so far.
    size_t connections() const { return m_connections.load(); }
    // Bytes passed from the server to clients so far.
    uint64_t bytes_to_clients() const { return m_bytes_down.load(); }

    struct Session;

private:
    void serve();

    LinkShape m_shape;
    uint16_t m_target_port = 0;
    std::intptr_t m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<size_t> m_connections{0};
    std::atomic<uint64_t> m_bytes_down{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::list<std::unique_ptr<Session>> m_sessions;
    std::thread m_thread;
};

}  // namespace kbo::testing
