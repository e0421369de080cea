#include "testing/link_relay.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "testing/socket_compat.h"

namespace kbo::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t k_read_bytes = 16 * 1024;

}  // namespace

// One direction of a relayed connection: a reader that stamps what arrives with the
// time it may leave, and a writer that sends it then, paced to the rate.
struct Pipe {
    sock::Handle from = sock::k_none;
    sock::Handle to = sock::k_none;
    std::chrono::milliseconds delay{0};
    Clock::duration first_extra{0};  // the handshake's round trip, before the first byte
    uint64_t rate = 0;
    std::atomic<uint64_t>* counter = nullptr;
    const std::atomic<bool>* stopping = nullptr;

    struct Chunk {
        Clock::time_point ready;
        std::string bytes;  // empty: the sender closed its side
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    bool writer_failed = false;

    void read_loop() {
        std::vector<char> buffer(k_read_bytes);
        bool first = true;
        for (;;) {
            const long n = sock::receive_some(from, buffer.data(), buffer.size());
            Chunk chunk{Clock::now() + delay + (first ? first_extra : Clock::duration(0)), {}};
            first = false;
            if (n > 0) chunk.bytes.assign(buffer.data(), static_cast<size_t>(n));
            {
                std::lock_guard lock(mutex);
                queue.push_back(std::move(chunk));
            }
            changed.notify_all();
            if (n <= 0) return;
            std::lock_guard lock(mutex);
            if (writer_failed) return;
        }
    }

    // Waits until `until` unless the relay stops; false when it stops.
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
        while (!stopping->load()) {
            if (changed.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50))) ==
                    std::cv_status::timeout &&
                Clock::now() >= until) {
                return true;
            }
        }
        return false;
    }

    void write_loop() {
        Clock::time_point next_free = Clock::now();
        std::unique_lock lock(mutex);
        for (;;) {
            while (queue.empty()) {
                if (stopping->load()) return;
                changed.wait_for(lock, std::chrono::milliseconds(50));
            }
            Chunk chunk = std::move(queue.front());
            queue.pop_front();
            if (!wait_until(lock, chunk.ready)) return;
            if (chunk.bytes.empty()) {
                sock::shutdown_send(to);
                return;
            }
            std::string_view rest = chunk.bytes;
            // Slices of 10 ms at the rate, so the pace is smooth.
            const size_t slice = rate == 0 ? rest.size() : std::max<size_t>(1024, static_cast<size_t>(rate / 100));
            while (!rest.empty()) {
                const std::string_view part = rest.substr(0, slice);
                lock.unlock();
                bool sent = true;
                for (std::string_view left = part; !left.empty();) {
                    const long n = sock::send_some(to, left.data(), left.size());
                    if (n <= 0) {
                        sent = false;
                        break;
                    }
                    left.remove_prefix(static_cast<size_t>(n));
                }
                lock.lock();
                if (!sent) {
                    writer_failed = true;
                    sock::shutdown_both(from);
                    return;
                }
                if (counter) counter->fetch_add(part.size());
                rest.remove_prefix(part.size());
                if (rate > 0) {
                    next_free = std::max(next_free, Clock::now()) +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(part.size()) / static_cast<double>(rate)));
                    if (!wait_until(lock, next_free)) return;
                }
            }
        }
    }
};

struct LinkRelay::Session {
    sock::Handle client = sock::k_none;
    sock::Handle server = sock::k_none;
    Pipe up;
    Pipe down;
    std::thread threads[4];
    std::atomic<int> ended{0};

    ~Session() {
        sock::shutdown_both(client);
        sock::shutdown_both(server);
        up.changed.notify_all();
        down.changed.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        sock::close(client);
        sock::close(server);
    }
};

LinkRelay::LinkRelay(uint16_t target_port, LinkShape shape) : m_shape(shape), m_target_port(target_port) {
    m_listener = sock::open_tcp();
    if (m_listener == sock::k_none || !sock::bind_loopback_any(m_listener, m_port)) return;
    m_thread = std::thread([this] { serve(); });
}

LinkRelay::~LinkRelay() {
    m_stopping = true;
    const bool closed = sock::stop_listening(m_listener);
    if (m_thread.joinable()) m_thread.join();
    if (!closed && m_listener != sock::k_none) sock::close(m_listener);
    std::lock_guard lock(m_mutex);
    m_sessions.clear();
}

std::string LinkRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

void LinkRelay::serve() {
    sock::block_broken_pipe_signal();
    for (;;) {
        const sock::Handle client = sock::accept_one(m_listener);
        if (client == sock::k_none) {
            if (m_stopping || !sock::interrupted()) return;
            continue;
        }
        const sock::Handle server = sock::open_tcp();
        if (server == sock::k_none || !sock::connect_loopback(server, m_target_port)) {
            sock::close(client);
            if (server != sock::k_none) sock::close(server);
            continue;
        }
        ++m_connections;
        // The relay passes on what it has at once; Nagle's wait for an acknowledgement
        // would add a delay the link does not have.
        sock::no_delay(client);
        sock::no_delay(server);
        auto session = std::make_unique<Session>();
        session->client = client;
        session->server = server;
        for (Pipe* pipe : {&session->up, &session->down}) {
            pipe->delay = m_shape.one_way_delay;
            pipe->rate = m_shape.bytes_per_second;
            pipe->stopping = &m_stopping;
        }
        session->up.from = client;
        session->up.to = server;
        session->up.first_extra = 2 * m_shape.one_way_delay;
        session->down.from = server;
        session->down.to = client;
        session->down.counter = &m_bytes_down;
        Session& s = *session;
        s.threads[0] = std::thread([&s] {
            sock::block_broken_pipe_signal();
            s.up.read_loop();
            ++s.ended;
        });
        s.threads[1] = std::thread([&s] {
            sock::block_broken_pipe_signal();
            s.up.write_loop();
            ++s.ended;
        });
        s.threads[2] = std::thread([&s] {
            sock::block_broken_pipe_signal();
            s.down.read_loop();
            ++s.ended;
        });
        s.threads[3] = std::thread([&s] {
            sock::block_broken_pipe_signal();
            s.down.write_loop();
            ++s.ended;
        });
        std::lock_guard lock(m_mutex);
        // Connections that have ended in both directions are let go here.
        m_sessions.remove_if([](const std::unique_ptr<Session>& old) { return old->ended.load() == 4; });
        m_sessions.push_back(std::move(session));
    }
}

}  // namespace kbo::testing
