#include "local_server/loopback_http.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <deque>
#include <list>

#include "local_server/request_head.h"
#include "platform/os_error.h"

namespace kbo {

namespace {

using tcp = asio::ip::tcp;

// Bytes asked for per read of a request head.
constexpr size_t k_head_read_chunk = 16 * 1024;
// After an answer the client gets this long to close its side before the connection is
// closed: closing with unread request bytes would reset it and could cut off the answer.
constexpr std::chrono::milliseconds k_linger_limit{1000};
// A failed accept (no descriptors left) is tried again after this pause, not at once.
constexpr std::chrono::milliseconds k_accept_retry{50};

Error system_error_of(const std::error_code& ec) {
    if (ec.category() == asio::system_category()) return platform::os_error(ec.value());
    return Error::msg(ec.message());
}

}  // namespace

struct LoopbackHttpServer::Connection {
    enum class Phase { reading, queued, answering, lingering, closed };

    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    tcp::socket socket;
    asio::steady_timer timer;
    // Counts the timer's settings, so that a wait that ended before the timer was set
    // anew is recognised as stale.
    uint64_t timer_round = 0;
    Phase phase = Phase::reading;
    bool head_begun = false;
    std::string received;
    std::string peer;
    std::list<std::shared_ptr<Connection>>::iterator place;
};

struct LoopbackHttpServer::Impl {
    using ConnectionPtr = std::shared_ptr<Connection>;

    // Declared first, so it goes last: the handlers it still holds are destroyed with it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    std::list<ConnectionPtr> open;  // in the order of acceptance
    std::deque<Request> ready;
    bool stopped = false;
    uint16_t port = 0;

    void accept_next() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
            if (stopped || !acceptor.is_open()) return;
            if (ec) {
                accept_retry.expires_after(k_accept_retry);
                accept_retry.async_wait([this](std::error_code wait_ec) {
                    if (!wait_ec && !stopped) accept_next();
                });
                return;
            }
            admit(std::move(socket));
            accept_next();
        });
    }

    void admit(tcp::socket socket) {
        if (open.size() >= k_max_open_connections) {
            const auto oldest = std::find_if(open.begin(), open.end(), [](const ConnectionPtr& c) {
                return c->phase != Connection::Phase::answering;
            });
            if (oldest != open.end()) close(*oldest);
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        std::error_code ec;
        const tcp::endpoint remote = c->socket.remote_endpoint(ec);
        if (!ec) c->peer = remote.address().to_string();
        open.push_back(c);
        c->place = std::prev(open.end());
        close_after(c, k_idle_connection_limit);
        read_head(c);
    }

    void close(const ConnectionPtr& c) {
        if (c->phase == Connection::Phase::closed) return;
        c->phase = Connection::Phase::closed;
        std::error_code ignored;
        // Cancelled first: wine ends a write still pending on a closed socket only then.
        c->socket.cancel(ignored);
        c->socket.close(ignored);
        ++c->timer_round;
        c->timer.cancel();
        open.erase(c->place);
    }

    void close_after(const ConnectionPtr& c, std::chrono::milliseconds limit) {
        const uint64_t round = ++c->timer_round;
        c->timer.expires_after(limit);
        c->timer.async_wait([this, c, round](std::error_code ec) {
            if (!ec && round == c->timer_round) close(c);
        });
    }

    void disarm(const ConnectionPtr& c) {
        ++c->timer_round;
        c->timer.cancel();
    }

    void read_head(const ConnectionPtr& c) {
        const size_t had = c->received.size();
        const size_t chunk = std::min(k_head_read_chunk, k_max_request_head + 1 - had);
        c->received.resize(had + chunk);
        c->socket.async_read_some(asio::buffer(c->received.data() + had, chunk),
                                  [this, c, had](std::error_code ec, size_t n) {
                                      c->received.resize(had + n);
                                      if (c->phase == Connection::Phase::reading) on_head_bytes(c, ec);
                                  });
    }

    void on_head_bytes(const ConnectionPtr& c, std::error_code ec) {
        if (!c->head_begun && !c->received.empty()) {
            c->head_begun = true;
            close_after(c, k_request_head_limit);
        }
        const RequestHead head = scan_request_head(c->received);
        if (head.progress == RequestHead::Progress::whole) return enqueue(c, head);
        // A client that ended its side, or a head past the size limit, after a request
        // line still gets its (unknown request's) answer; without one nothing is answered.
        const bool cut_short = ec || c->received.size() > k_max_request_head;
        if (!cut_short) return read_head(c);
        if (head.progress == RequestHead::Progress::line && (!ec || ec == asio::error::eof)) return enqueue(c, head);
        close(c);
    }

    void enqueue(const ConnectionPtr& c, const RequestHead& head) {
        disarm(c);
        c->phase = Connection::Phase::queued;
        Request request;
        request.whole_http1_head = head.progress == RequestHead::Progress::whole && head.http1;
        if (head.http1) {
            request.method = std::string(head.method);
            request.target = std::string(head.target);
        }
        request.peer = c->peer;
        request.connection = c;
        ready.push_back(std::move(request));
    }

    void linger(const ConnectionPtr& c) {
        c->received.resize(k_head_read_chunk);
        c->socket.async_read_some(asio::buffer(c->received), [this, c](std::error_code ec, size_t) {
            if (c->phase != Connection::Phase::lingering) return;
            if (ec) return close(c);
            linger(c);
        });
    }

    // Runs on the thread that runs the handlers, or on the last owner once no thread
    // runs them any more (a server that never served).
    ~Impl() {
        if (!stopped) stop_now();
    }

    void stop_now() {
        stopped = true;
        std::error_code ignored;
        acceptor.cancel(ignored);
        acceptor.close(ignored);
        accept_retry.cancel();
        while (!open.empty()) close(open.front());
        ready.clear();
    }
};

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
LoopbackHttpServer::~LoopbackHttpServer() = default;

Result<std::shared_ptr<LoopbackHttpServer>> LoopbackHttpServer::listen() {
    auto impl = std::make_unique<Impl>();
    std::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    // No address reuse: the port is this server's alone.
    impl->acceptor.open(loopback.protocol(), ec);
    if (!ec) impl->acceptor.bind(loopback, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = impl->acceptor.local_endpoint(ec);
    if (ec) return system_error_of(ec);
    impl->port = bound.port();
    impl->accept_next();
    return std::shared_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl)));
}

uint16_t LoopbackHttpServer::port() const { return m_impl->port; }

std::optional<LoopbackHttpServer::Request> LoopbackHttpServer::next_request() {
    Impl& s = *m_impl;
    for (;;) {
        while (!s.ready.empty()) {
            Request request = std::move(s.ready.front());
            s.ready.pop_front();
            if (request.connection->phase != Connection::Phase::queued) continue;
            request.connection->phase = Connection::Phase::answering;
            return request;
        }
        if (s.stopped || s.io.run_one() == 0) return std::nullopt;
    }
}

bool LoopbackHttpServer::send(const Request& request, std::span<const char> bytes) {
    Impl& s = *m_impl;
    const auto& c = request.connection;
    if (s.stopped || c->phase != Connection::Phase::answering) return false;
    // The write keeps its own copy of the bytes and its outcome: a write that a stop
    // cancels may end only after this call has returned.
    struct Outcome {
        std::string bytes;
        bool done = false;
        std::error_code error;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->bytes.assign(bytes.data(), bytes.size());
    s.close_after(c, k_answer_write_limit);
    asio::async_write(c->socket, asio::buffer(outcome->bytes), [outcome](std::error_code ec, size_t) {
        outcome->done = true;
        outcome->error = ec;
    });
    // The write ends by itself, or the connection is closed by the write's time limit or
    // by a stop; the other connections are served meanwhile.
    while (!outcome->done && c->phase == Connection::Phase::answering) {
        if (s.io.run_one() == 0) return false;
    }
    if (c->phase != Connection::Phase::answering) return false;
    s.disarm(c);
    return !outcome->error;
}

void LoopbackHttpServer::finish(const Request& request) {
    Impl& s = *m_impl;
    const auto& c = request.connection;
    if (c->phase != Connection::Phase::answering) return;
    c->phase = Connection::Phase::lingering;
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    s.close_after(c, k_linger_limit);
    s.linger(c);
}

void LoopbackHttpServer::stop() {
    Impl* impl = m_impl.get();
    asio::post(impl->io, [impl] { impl->stop_now(); });
}

}  // namespace kbo
