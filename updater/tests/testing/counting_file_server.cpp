/*
 * Serves a folder over HTTP on a loopback port, records the path and Range header of each GET
 * request, and can disturb one chosen request. The constructor binds the port and starts a thread
 * that listens until the destructor stops it. Requests are handled on the HTTP library's threads
 * while the test reads the records from its own, so the records and the armed interruption share
 * one mutex. A request is recorded before it is answered, so refused and interrupted ones count
 * too.
 */
#include "testing/counting_file_server.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kbo::testing {

// paths and ranges grow together under the mutex, so the same index in both belongs to the same
// request. The folder is set before the listening thread starts and the port does not change after
// construction, so both are read without the lock.
struct CountingFileServer::Impl {
    fs::path folder;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> ranges;
    std::optional<Interruption> interruption;
};

namespace {

constexpr std::string_view k_octets = "application/octet-stream";
// Large objects of the benchmarks go out in pieces of this size, never whole in memory.
constexpr size_t k_stream_piece = 256 * 1024;

// Sends the head and the first `prefix` bytes of the file, then runs `action` and ends the
// answer.
void answer_interrupted(httplib::Response& res, const fs::path& file, size_t prefix, std::function<void()> action) {
    std::ifstream in(file, std::ios::binary);
    // The library calls the provider after the handler has returned, so the body and the action
    // are held by shared pointers in the lambda. They also keep the lambda copyable, as
    // std::function requires.
    auto shared_body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto shared_action = std::make_shared<std::function<void()>>(std::move(action));
    prefix = std::min(prefix, shared_body->size());
    res.set_content_provider(shared_body->size(), std::string(k_octets),
                             [shared_body, prefix, shared_action](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With 1000 bytes and a prefix of 300, the first call sends 300
                                 // bytes. The next one, at offset 300, runs the action and returns
                                 // false, which breaks off an answer announced as 1000 bytes long.
                                 // The prefix counts from the start of the file, so a range
                                 // beginning behind it gets no body bytes.
                                 if (offset < prefix) return sink.write(shared_body->data() + offset, prefix - offset);
                                 (*shared_action)();
                                 return false;
                             });
}

// Streams the file from the offset the HTTP library asks for (it applies a Range header
// itself). An empty file gets an empty body with its length, as a provider cannot give.
void answer_file(httplib::Response& res, const fs::path& file, uint64_t size) {
    if (size == 0) {
        res.set_content("", std::string(k_octets));
        return;
    }
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto buffer = std::make_shared<std::vector<char>>(k_stream_piece);
    res.set_content_provider(size, std::string(k_octets),
                             [in, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Each call seeks to its own offset and sends at most one piece:
                                 // 600 KiB go out as 256, 256 and 88 KiB. If the file has shrunk
                                 // meanwhile, nothing is read and false ends the answer.
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 const size_t want = std::min(length, buffer->size());
                                 in->read(buffer->data(), static_cast<std::streamsize>(want));
                                 const auto got = static_cast<size_t>(in->gcount());
                                 return got > 0 && sink.write(buffer->data(), got);
                             });
}

}  // namespace

CountingFileServer::CountingFileServer(fs::path folder) : m_impl(std::make_unique<Impl>()) {
    m_impl->folder = std::move(folder);
    // One request per connection, as staging makes them; no idle connection holds up the stop.
    m_impl->server.set_keep_alive_max_count(1);
    m_impl->server.Get(".*", [impl = m_impl.get()](const httplib::Request& req, httplib::Response& res) {
        std::optional<Interruption> fire;
        {
            std::lock_guard lock(impl->mutex);
            // Paths are kept without the leading slash, so callers compare with "objects/..." and
            // not "/objects/...".
            impl->paths.push_back(req.path.substr(1));
            impl->ranges.push_back(req.get_header_value("Range"));
            // The request is already in the list, so numbers start at 1. Moving from an optional
            // leaves it engaged, hence the explicit reset that makes the interruption fire once.
            if (impl->interruption && impl->interruption->request == impl->paths.size()) {
                fire = std::move(impl->interruption);
                impl->interruption.reset();
            }
        }
        // The action runs outside the lock, so it may call this object's own methods without a
        // deadlock. Without a body prefix it runs before the file is looked up, so an answer that
        // follows reflects what the action did to the folder.
        if (fire && !fire->body_prefix) {
            fire->action();
            if (!fire->then_answer) {
                res.status = 503;
                return;
            }
            fire.reset();
        }
        const fs::path file = impl->folder / req.path.substr(1);
        std::error_code error;
        const uint64_t size = fs::file_size(file, error);
        if (req.path.find("..") != std::string::npos || error) {
            // An interruption meant for the middle of a body still runs its action when there is
            // no file to send.
            if (fire) fire->action();
            res.status = 404;
            return;
        }
        if (fire) {
            answer_interrupted(res, file, *fire->body_prefix, std::move(fire->action));
            return;
        }
        answer_file(res, file, size);
    });
    // Binding here, before the thread starts, makes the port known to base_url as soon as the
    // constructor returns, and a failure surfaces as an exception in the test.
    m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (m_impl->port <= 0) throw std::runtime_error("counting file server: no loopback port");
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
}

CountingFileServer::~CountingFileServer() {
    // stop makes the listening call return so the join can finish. The join must come before Impl
    // is destroyed, as the thread and the handler use it through a plain pointer.
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string CountingFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/"; }

// An empty prefix counts all requests since construction or the last reset.
size_t CountingFileServer::requests(std::string_view prefix) const {
    std::lock_guard lock(m_impl->mutex);
    return static_cast<size_t>(std::count_if(m_impl->paths.begin(), m_impl->paths.end(),
                                             [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> CountingFileServer::request_paths() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->paths;
}

// A request without a Range header has an empty string here, which keeps the positions in step
// with request_paths.
std::vector<std::string> CountingFileServer::request_ranges() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->ranges;
}

// Clearing the paths also restarts the numbering that interruptions refer to, and one that has not
// fired yet is dropped.
void CountingFileServer::reset() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->paths.clear();
    m_impl->ranges.clear();
    m_impl->interruption.reset();
}

// Replaces an interruption still waiting. Its request number includes those already received:
// after three requests, 4 means the next one, and 3 or less does not fire.
void CountingFileServer::interrupt(Interruption interruption) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->interruption = std::move(interruption);
}

}  // namespace kbo::testing
