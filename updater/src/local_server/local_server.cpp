#include "local_server/local_server.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "files/safe_files.h"
#include "local_server/loopback_http.h"
#include "manifest/layout.h"
#include "platform/os_error.h"
#include "platform/thread.h"

namespace kbo {

namespace {

constexpr std::string_view k_loopback_host = "127.0.0.1";
constexpr std::string_view k_served_method = "GET";

// Bytes read from the open file per write to the connection.
constexpr size_t k_serve_chunk = 256 * 1024;

// Every answer closes its connection: one request per connection keeps a kept-alive
// client from holding the serving thread between requests. No headers of the launcher's
// own (no type, no caching, no coding), and never a range.
constexpr std::string_view k_not_found_head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_found_head = "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n";

bool is_decimal_octet(std::string_view text, unsigned& value) {
    if (text.empty() || text.size() > 3) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

void answer_not_found(LoopbackHttpServer& server, const LoopbackHttpServer::Request& request) {
    (void)server.send(request, k_not_found_head);
}

// Streams the open file as the body. A read error or an early end of the file stops the
// answer short of its declared length, which the client takes as a failed read.
void answer_file(LoopbackHttpServer& server, const LoopbackHttpServer::Request& request, platform::File file) {
    const auto size = file.size();
    if (!size.ok()) return answer_not_found(server, request);
    if (!server.send(request, fill(k_found_head, {std::to_string(*size)}))) return;
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(*size, k_serve_chunk)));
    uint64_t left = *size;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        const auto n = file.read(std::span(reinterpret_cast<unsigned char*>(buffer.data()), want));
        if (!n.ok() || *n == 0) return;
        if (!server.send(request, std::span<const char>(buffer.data(), *n))) return;
        left -= *n;
    }
}

void answer(LoopbackHttpServer& server, const LoopbackHttpServer::Request& request, const std::string& prefix,
            const fs::path& feed_folder) {
    if (!request.whole_http1_head || request.method != k_served_method || !is_loopback_peer(request.peer) ||
        request.target.compare(0, prefix.size(), prefix) != 0) {
        return answer_not_found(server, request);
    }
    auto file = resolve_feed_file(feed_folder, std::string_view(request.target).substr(prefix.size()));
    if (!file.ok()) return answer_not_found(server, request);
    answer_file(server, request, std::move(file).value());
}

// The serving thread: one request at a time, in the order the heads became whole, until
// the server is stopped.
void serve(const std::shared_ptr<LoopbackHttpServer>& server, const std::string& prefix, const fs::path& feed_folder) {
    while (auto request = server->next_request()) {
        answer(*server, *request, prefix, feed_folder);
        server->finish(*request);
    }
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
    if ((head == k_feed_objects || head == k_feed_chunks) && is_lower_hex(tail, k_sha256_hex_digits)) {
        folder = feed_folder / head;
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
    std::shared_ptr<LoopbackHttpServer> server;
    std::thread thread;
    std::string base;
    uint16_t port = 0;

    ~Running() {
        if (thread.joinable()) {
            // Wakes the serving thread wherever it waits and closes every connection,
            // also one whose answer is in hand.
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
    auto listening = LoopbackHttpServer::listen();
    if (!listening.ok()) return Error::msg(k_local_server_unavailable, {listening.error().render()});
    running->server = std::move(listening).value();
    running->port = running->server->port();

    KBO_TRY_ASSIGN(const std::string digits, random_hex());
    const std::string prefix = fill("/{}/", {digits});
    running->base = fill("http://{}:{}{}", {k_loopback_host, std::to_string(running->port), prefix});

    try {
        running->thread = std::thread([server = running->server, prefix, feed_folder] {
            (void)platform::set_current_thread_name(k_serving_thread_name);
            try {
                serve(server, prefix, feed_folder);
            } catch (...) {
                // The thread ends either way; stopping ignores how it ended.
            }
        });
    } catch (const std::system_error& e) {
        return platform::os_error(e.code().value());
    }
    return LocalFeedServer(std::move(running));
}

}  // namespace kbo
