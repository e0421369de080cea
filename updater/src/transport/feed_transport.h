#pragma once
// The transport of one update check: the feed's base address, the HTTP client with its
// fixed settings, the check's time budget, and the single strict GET every feed byte
// passes through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "files/byte_source.h"
#include "local_server/local_server.h"
#include "transport/feed.h"
#include "transport/response_head.h"
#include "transport/trust_anchors.h"
#include "transport/url.h"

namespace kbo {

namespace fs = std::filesystem;

// Overall budget of one update check, counted from open_feed.
inline constexpr std::chrono::seconds UPDATE_DEADLINE{600};
// Longest time one request may take, for every feed path except objects.
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{15};
// Longest time one request may take when its path begins with "objects/".
inline constexpr std::chrono::seconds OBJECT_TIME_LIMIT{180};
// Longest time for establishing one connection (TCP and TLS).
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
// Longest wait for one socket read, and for one socket write.
inline constexpr std::chrono::seconds IO_TIMEOUT{15};

inline constexpr std::string_view k_update_time_limit = "Update-Zeitlimit erreicht.";
inline constexpr std::string_view k_server_unreachable = "Updateserver nicht erreichbar.";

// The time limits of a transport. Production uses the defaults; tests shorten them.
struct TransportLimits {
    std::chrono::milliseconds update_deadline = UPDATE_DEADLINE;
    std::chrono::milliseconds request_time_limit = REQUEST_TIME_LIMIT;
    std::chrono::milliseconds object_time_limit = OBJECT_TIME_LIMIT;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds io_timeout = IO_TIMEOUT;
};

// What a transport is built with besides the feed: the roots it trusts and its limits.
struct TransportOptions {
    TrustAnchors trust_anchors = TrustAnchors::built_in();
    TransportLimits limits;
};

// The time limit of one request for `path`: the object limit when the path begins with
// "objects/" (letter case matters), the request limit otherwise, and never more than
// `time_left` of the check's budget.
std::chrono::steady_clock::duration request_time_limit(std::string_view path,
                                                       std::chrono::steady_clock::duration time_left,
                                                       const TransportLimits& limits);

class FeedTransport;
class HttpConnection;

// The body of a response that passed every rule, streamed from the connection as it is
// read. A body with a declared length ends after that many bytes; one that ends sooner,
// a broken connection and a request over its time limit fail with "Updateserver nicht
// erreichbar.". Errors end the reader. A body read to its end leaves the connection to
// the next request when the server keeps it open; a reader dropped before that, or one
// that failed, closes the connection.
class BodyReader final : public ByteSource {
public:
    BodyReader(BodyReader&&) noexcept;
    BodyReader& operator=(BodyReader&&) noexcept;
    ~BodyReader() override;

    Result<size_t> read(std::span<unsigned char> buffer) override;
    // The bytes a body of declared length has still to give; 0 for other framings.
    uint64_t size_hint() const override;
    // Where in the object the body begins: the `from` of a range request that the
    // server answered with exactly that range, else 0 (the whole).
    uint64_t start() const;
    // Whether the body is the range asked for (a 206) rather than the whole object.
    bool partial() const;
    // For a 206, the size of the whole object its Content-Range names; else 0.
    uint64_t whole_size() const;

    struct Transfer;

private:
    friend Result<BodyReader> fetch_strict(FeedTransport&, std::string_view, uint64_t, Exact,
                                           const std::optional<ByteRange>&);
    explicit BodyReader(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> m_transfer;
};

// One update check's transport. Dropping it stops a local update server and waits
// for its thread.
//
// The requests of one check go one after another over one connection for as long as
// the server keeps it open; a response that broke a rule or was not read to its end
// ends its connection, and the next request opens a new one.
class FeedTransport {
public:
    FeedTransport(FeedTransport&&) noexcept;
    FeedTransport& operator=(FeedTransport&&) noexcept;
    ~FeedTransport();

    // The feed base address; its path ends with "/".
    const Url& base() const { return m_base; }
    // The moment after which no request is sent.
    std::chrono::steady_clock::time_point deadline() const { return m_deadline; }
    // The local update server, for a `local` feed.
    const std::optional<LocalFeedServer>& local_server() const { return m_local_server; }
    // How many connections this transport has opened so far.
    uint64_t connections_opened() const { return m_connections_opened; }

private:
    friend Result<FeedTransport> open_feed(const fs::path&, const Feed&, TransportOptions);
    friend Result<BodyReader> fetch_strict(FeedTransport&, std::string_view, uint64_t, Exact,
                                           const std::optional<ByteRange>&);
    explicit FeedTransport(Url base);

    Url m_base;
    bool m_https_only = false;
    TrustAnchors m_trust_anchors = TrustAnchors::from_pem({});
    TransportLimits m_limits;
    std::chrono::steady_clock::time_point m_deadline;
    std::optional<LocalFeedServer> m_local_server;
    uint64_t m_connections_opened = 0;
    // Last, so that the connection is closed before a local server stops: a server
    // waits for the open connections it serves.
    std::shared_ptr<HttpConnection> m_connection;
};

// Opens the transport of one update check: the base address comes from parse_feed_url
// for a `url` feed, or from a local update server started over the folder of a `local`
// feed; the deadline is now plus the update budget. Their errors end it.
Result<FeedTransport> open_feed(const fs::path& installation_root, const Feed& feed, TransportOptions options = {});

// One strict GET of `path` below the base address. Fails, in this order, with
// "Update-Zeitlimit erreicht." (nothing sent), "Updateserver nicht erreichbar.", the
// status, coding and length messages of check_response; returns the body reader, which
// the caller reads with read_limited and the same `bound`.
//
// With `from` above 0 (and below `bound`, which is then the whole size, `exact` set) the
// request asks for the bytes from `from` on with "Range: bytes={from}-"; the rules for
// a 206 are check_response's, and the reader's start() tells which answer came.
Result<BodyReader> fetch_strict(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact,
                                uint64_t from = 0);

// The same for `range` of an object of `bound` bytes (range.size == bound, `exact` set,
// or for a range of WholeSize::AtMost a whole of at most `bound` bytes):
// the request asks with "Range: bytes={from}-{to}", or "bytes={from}-" for the rest. A
// 206 must carry exactly that range (check_response); a 200 carries the whole object.
// The reader's partial() and start() tell which came. Without a range, or with one that
// is not valid for the whole of `bound`, the request asks for the whole.
Result<BodyReader> fetch_strict(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact,
                                const std::optional<ByteRange>& range);

}  // namespace kbo
