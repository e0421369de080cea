#include "local_server/local_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "files/safe_files.h"
#include "manifest/layout.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace kbo {

namespace {

constexpr std::string_view k_loopback_host = "127.0.0.1";

// Bytes read from the open file per write to the connection.
constexpr size_t k_serve_chunk = 256 * 1024;

// One request per connection: cpp-httplib waits for the next request of a kept-alive
// connection without looking at stop(), so an idle client would hold the (single)
// serving thread and with it the stop. With one request per connection the server
// closes after each answer; a client that connects and sends nothing, or stops in the
// middle of its request head, is given up after a second.
constexpr size_t k_requests_per_connection = 1;
constexpr time_t k_idle_connection_seconds = 1;
constexpr time_t k_request_read_seconds = 1;
// The client pauses its connection while it writes and hashes what it has read; the
// server waits for it as long as the client itself waits for one socket read.
constexpr time_t k_answer_write_seconds = 15;

// Runs each accepted connection on the accepting thread itself: the launcher's code
// runs only on the serving thread, and requests are answered one at a time in the
// order they are accepted.
class OnServingThread final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

bool is_decimal_octet(std::string_view text, unsigned& value) {
    if (text.empty() || text.size() > 3) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

void answer_not_found(httplib::Response& res) {
    res.status = 404;
    res.body.clear();
}

// Streams `file` as the body; the provider is called with the running offset and gives
// up (closing the connection) on any mismatch, read error or early end of the file.
void answer_file(platform::File opened, httplib::Response& res) {
    auto size = opened.size();
    if (!size.ok() || *size > SIZE_MAX) return answer_not_found(res);
    res.status = 200;
    if (*size == 0) return;
    struct Stream {
        platform::File file;
        uint64_t position = 0;
        std::vector<unsigned char> buffer;
    };
    auto stream = std::make_shared<Stream>();
    stream->file = std::move(opened);
    stream->buffer.resize(static_cast<size_t>(std::min<uint64_t>(*size, k_serve_chunk)));
    res.set_content_provider(
        static_cast<size_t>(*size), std::string(),
        [stream](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset != stream->position) return false;
            const size_t want = std::min(length, stream->buffer.size());
            auto n = stream->file.read(std::span(stream->buffer.data(), want));
            if (!n.ok() || *n == 0) return false;
            stream->position += *n;
            return sink.write(reinterpret_cast<const char*>(stream->buffer.data()), *n);
        });
}

void answer(const httplib::Request& req, httplib::Response& res, const std::string& prefix,
            const fs::path& feed_folder) {
    if (req.method != "GET" || !is_loopback_peer(req.remote_addr) ||
        req.target.compare(0, prefix.size(), prefix) != 0) {
        return answer_not_found(res);
    }
    auto file = resolve_feed_file(feed_folder, std::string_view(req.target).substr(prefix.size()));
    if (!file.ok()) return answer_not_found(res);
    answer_file(std::move(file).value(), res);
}

}  // namespace

Result<platform::File> resolve_feed_file(const fs::path& feed_folder, std::string_view rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        if (rest != k_manifest_file) return Error::msg(k_unknown_feed_object);
        return open_checked(feed_folder / k_manifest_file);
    }
    const std::string_view head = rest.substr(0, slash);
    const std::string_view tail = rest.substr(slash + 1);
    fs::path folder;
    if (head == k_feed_objects && is_lower_hex(tail, k_sha256_hex_digits)) {
        folder = feed_folder / k_feed_objects;
    } else if (head == k_feed_signatures && tail.size() == k_sha256_hex_digits + k_signature_suffix.size() &&
               tail.substr(k_sha256_hex_digits) == k_signature_suffix &&
               is_lower_hex(tail.substr(0, k_sha256_hex_digits), k_sha256_hex_digits)) {
        folder = feed_folder / k_feed_signatures;
    } else {
        return Error::msg(k_unknown_feed_object);
    }
    KBO_TRY(check_dir(folder));
    return open_checked(folder / fs::path(std::string(tail)));
}

bool is_loopback_peer(std::string_view address) {
    if (address == "::1") return true;
    unsigned octets[4];
    for (int i = 0; i < 4; ++i) {
        const size_t dot = address.find('.');
        const bool last = i == 3;
        if (last != (dot == std::string_view::npos)) return false;
        if (!is_decimal_octet(address.substr(0, dot), octets[i])) return false;
        address = last ? std::string_view() : address.substr(dot + 1);
    }
    return octets[0] == 127;
}

struct LocalFeedServer::Running {
    std::shared_ptr<httplib::Server> server;
    std::thread thread;
    std::string base;
    uint16_t port = 0;

    ~Running() {
        if (thread.joinable()) {
            // stop() wakes the blocked accept; a connection in hand is finished first.
            server->stop();
            thread.join();
        }
    }
};

LocalFeedServer::LocalFeedServer(std::unique_ptr<Running> running) : m_running(std::move(running)) {}
LocalFeedServer::LocalFeedServer(LocalFeedServer&&) noexcept = default;
LocalFeedServer& LocalFeedServer::operator=(LocalFeedServer&&) noexcept = default;
LocalFeedServer::~LocalFeedServer() = default;

const std::string& LocalFeedServer::base_address() const { return m_running->base; }
uint16_t LocalFeedServer::port() const { return m_running->port; }

Result<LocalFeedServer> LocalFeedServer::start(const fs::path& installation_root, const fs::path& local_path) {
    fs::path root = installation_root;
    if (!root.has_filename()) root = root.parent_path();
    if (root.relative_path().empty() || !root.has_parent_path()) return Error::msg(k_no_project_folder);
    const fs::path feed_folder = root.parent_path() / local_path;
    KBO_TRY(check_dir(feed_folder));

    auto running = std::make_unique<Running>();
    running->server = std::make_shared<httplib::Server>();
    httplib::Server& server = *running->server;
    server.new_task_queue = [] { return new OnServingThread; };
    server.set_keep_alive_max_count(k_requests_per_connection);
    server.set_keep_alive_timeout(k_idle_connection_seconds);
    server.set_read_timeout(k_request_read_seconds);
    server.set_write_timeout(k_answer_write_seconds);

    // The socket options hook sees the listening socket before it is bound. Until the
    // serving thread runs, the launcher owns that socket: cpp-httplib closes it only
    // from its listening loop, not when a server that never listened goes away. The
    // hook also replaces the library's default options (address and port reuse).
    platform::NativeSocket listener = platform::k_no_socket;
    server.set_socket_options([&listener](socket_t sock) { listener = sock; });
    const int port = server.bind_to_any_port(std::string(k_loopback_host));
    server.set_socket_options([](socket_t) {});
    if (port <= 0 || port > UINT16_MAX) {
        // A socket that could not be bound was closed by cpp-httplib already.
        Error cause = platform::last_os_error();
        if (cause.os_code() == 0) cause = Error::msg(k_loopback_not_bindable);
        return Error::msg(k_local_server_unavailable, {cause.render()});
    }
    struct ListenerGuard {
        platform::NativeSocket& socket;
        ~ListenerGuard() { platform::close_socket(socket); }
    } guard{listener};

    KBO_TRY_ASSIGN(const std::string digits, random_hex());
    const std::string prefix = fill("/{}/", {digits});
    running->port = static_cast<uint16_t>(port);
    running->base = fill("http://{}{}", {std::string(k_loopback_host) + ":" + std::to_string(port), prefix});

    server.set_pre_routing_handler([prefix, feed_folder](const httplib::Request& req, httplib::Response& res) {
        try {
            answer(req, res, prefix, feed_folder);
        } catch (...) {
            // A handler exception would otherwise reach the client as a header with its text.
            res = httplib::Response();
            answer_not_found(res);
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    // cpp-httplib adds a default content type to every body; the answers carry none.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.headers.erase("Content-Type");
    });

    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        running->thread = std::thread([server = running->server, ended] {
            (void)platform::set_current_thread_name(k_serving_thread_name);
            try {
                server->listen_after_bind();
            } catch (...) {
                // The thread ends either way; stopping ignores how it ended.
            }
            ended->store(true);
        });
    } catch (const std::system_error& e) {
        return platform::os_error(e.code().value());
    }
    listener = platform::k_no_socket;
    // stop() only acts on a server whose listening loop has begun; until then a stop
    // would be lost and the join would wait forever.
    while (!server.is_running() && !ended->load()) std::this_thread::yield();
    return LocalFeedServer(std::move(running));
}

}  // namespace kbo
