#pragma once
// A plain file server for update tests and benchmarks: serves a folder over HTTP on
// 127.0.0.1, records every request it answers, and can act in the middle of one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kbo::testing {

namespace fs = std::filesystem;

// A moment during one request at which a test acts (for instance ends the client): when
// the request numbered `request` arrives (counted from 1 since the last reset), before
// anything is answered, or after the head and `body_prefix` bytes of its body were sent.
// The answer ends there, unless `then_answer` is set: then the action runs before anything
// is answered and the request is answered in full after it (no `body_prefix`).
struct Interruption {
    size_t request = 0;
    std::optional<size_t> body_prefix;
    std::function<void()> action;
    bool then_answer = false;
};

// Serves the files of `folder` (streamed, with the Range handling of the HTTP library),
// one request per connection, and counts the requests per path. Stops when it goes away.
class CountingFileServer {
public:
    explicit CountingFileServer(fs::path folder);
    ~CountingFileServer();
    CountingFileServer(const CountingFileServer&) = delete;
    CountingFileServer& operator=(const CountingFileServer&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>/"
    // Requests since the last reset for paths that begin with `prefix`.
    size_t requests(std::string_view prefix = "") const;
    // The paths requested since the last reset, in arrival order, without the leading "/".
    std::vector<std::string> request_paths() const;
    // The Range header of each of those requests ("" without one), in the same order.
    std::vector<std::string> request_ranges() const;
    // Forgets the requests seen and any interruption, so numbering starts again.
    void reset();
    // Acts at `interruption` (replacing an earlier one); it fires once.
    void interrupt(Interruption interruption);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kbo::testing
