#include "transport/feed_transport.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "common/text.h"
#include "transport/feed_url.h"
#include "transport/http_connection.h"

namespace kbo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_objects_prefix = "objects/";
constexpr std::string_view k_https = "https";

// All header lines of a response together, trailers included.
constexpr size_t k_head_limit = 64 * 1024;
// One chunk-size line of a chunked body, extensions included.
constexpr size_t k_chunk_line_limit = 1024;
// Hex digits of a chunk size that cannot overflow 64 bits.
constexpr size_t k_chunk_size_digits = 16;

Error unreachable() { return Error::msg(k_server_unreachable); }

// The size of a chunk-size line ("1a3f[;extension]" and its line end), or none.
std::optional<uint64_t> parse_chunk_size(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t end = std::min(line.find(';'), line.size());
    std::string_view digits = line.substr(0, end);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    if (digits.empty() || digits.size() > k_chunk_size_digits) return std::nullopt;
    uint64_t size = 0;
    for (char c : digits) {
        const int value = hex_value(c);
        if (value < 0) return std::nullopt;
        size = size * 16 + static_cast<uint64_t>(value);
    }
    return size;
}

bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

struct BodyReader::Transfer {
    std::shared_ptr<HttpConnection> connection;
    WaitLimits limits;
    // How the body ends: after its declared length, with the zero-length chunk, or with
    // the connection.
    enum class Framing { Length, Chunked, UntilClose } framing = Framing::UntilClose;
    enum class Chunk { Size, Data, DataEnd, Trailers } chunk = Chunk::Size;
    uint64_t left = 0;        // Length: body bytes to come; Chunked: bytes left in this chunk
    size_t head_bytes = 0;    // for the trailers of a chunked body
    uint64_t start = 0;       // where in the object the body begins
    bool partial = false;     // a 206 with the range asked for
    uint64_t whole_size = 0;  // for a 206, the size of the whole it came from
    bool keep_connection = false;
    bool done = false;
    bool failed = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // A body not read to its end leaves bytes on the connection that no later request
    // may take for its own.
    ~Transfer() {
        if (connection && !done) connection->close();
    }

    void finish() {
        done = true;
        // Bytes beyond the response are no part of any answer to come.
        connection->set_idle(keep_connection && !connection->has_unread());
        if (!connection->idle()) connection->close();
    }

    Result<size_t> read(std::span<unsigned char> buffer) {
        for (;;) {
            switch (framing) {
                case Framing::Length: {
                    if (left == 0) {
                        if (!done) finish();
                        return size_t{0};
                    }
                    const auto want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
                    KBO_TRY_ASSIGN(const size_t n, connection->read_some(buffer.first(want), limits));
                    if (n == 0) return unreachable();
                    left -= n;
                    if (left == 0) finish();
                    return n;
                }
                case Framing::UntilClose: {
                    if (done) return size_t{0};
                    KBO_TRY_ASSIGN(const size_t n, connection->read_some(buffer, limits));
                    if (n == 0) finish();
                    return n;
                }
                case Framing::Chunked:
                    if (done) return size_t{0};
                    switch (chunk) {
                        case Chunk::Size: {
                            KBO_TRY_ASSIGN(const std::string line, connection->read_line(k_chunk_line_limit, limits));
                            const auto size = parse_chunk_size(line);
                            if (!size) return unreachable();
                            left = *size;
                            chunk = left == 0 ? Chunk::Trailers : Chunk::Data;
                            break;
                        }
                        case Chunk::Data: {
                            const auto want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
                            KBO_TRY_ASSIGN(const size_t n, connection->read_some(buffer.first(want), limits));
                            if (n == 0) return unreachable();
                            left -= n;
                            if (left == 0) chunk = Chunk::DataEnd;
                            return n;
                        }
                        case Chunk::DataEnd: {
                            KBO_TRY_ASSIGN(const std::string line, connection->read_line(k_chunk_line_limit, limits));
                            if (!is_blank_line(line)) return unreachable();
                            chunk = Chunk::Size;
                            break;
                        }
                        case Chunk::Trailers: {
                            // Trailers count against the head's limit; their values are not used.
                            KBO_TRY_ASSIGN(const std::string line, connection->read_line(k_head_limit, limits));
                            head_bytes += line.size();
                            if (head_bytes > k_head_limit) return unreachable();
                            if (is_blank_line(line)) {
                                finish();
                                return size_t{0};
                            }
                            break;
                        }
                    }
                    break;
            }
        }
    }
};

std::chrono::steady_clock::duration request_time_limit(std::string_view path, std::chrono::steady_clock::duration time_left,
                                                       const TransportLimits& limits) {
    const bool object = path.substr(0, k_objects_prefix.size()) == k_objects_prefix;
    const Clock::duration limit = object ? limits.object_time_limit : limits.request_time_limit;
    return std::min(limit, time_left);
}

BodyReader::BodyReader(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

Result<size_t> BodyReader::read(std::span<unsigned char> buffer) {
    if (!m_transfer) return unreachable();
    Transfer& t = *m_transfer;
    if (t.failed) return unreachable();
    if (buffer.empty()) return size_t{0};
    auto n = t.read(buffer);
    if (!n.ok()) {
        t.failed = true;
        t.connection->close();
        return unreachable();
    }
    return n;
}

uint64_t BodyReader::start() const { return m_transfer ? m_transfer->start : 0; }
bool BodyReader::partial() const { return m_transfer && m_transfer->partial; }
uint64_t BodyReader::whole_size() const { return m_transfer ? m_transfer->whole_size : 0; }

uint64_t BodyReader::size_hint() const {
    if (!m_transfer || m_transfer->framing != Transfer::Framing::Length) return 0;
    return m_transfer->left;
}

FeedTransport::FeedTransport(Url base) : m_base(std::move(base)) {}
FeedTransport::FeedTransport(FeedTransport&&) noexcept = default;
FeedTransport& FeedTransport::operator=(FeedTransport&&) noexcept = default;
FeedTransport::~FeedTransport() = default;

namespace {

std::string request_head(const Url& url, const std::optional<ByteRange>& range) {
    std::string head = "GET " + url.pathname() + url.search() + " HTTP/1.1\r\n";
    head += "Host: " + url.host() + "\r\n";
    head += "Accept-Encoding: identity\r\n";
    head += "Cache-Control: no-cache\r\n";
    if (range) {
        head += "Range: bytes=" + std::to_string(range->from) + "-";
        if (range->to) head += std::to_string(*range->to);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// Reads a response head from the connection. Fails with "Updateserver nicht
// erreichbar." when the head is malformed, too long or cut off.
Result<ResponseHead> read_head(HttpConnection& connection, const WaitLimits& limits, size_t& head_bytes) {
    ResponseHeadReader reader;
    for (;;) {
        KBO_TRY_ASSIGN(const std::string line, connection.read_line(k_head_limit - head_bytes, limits));
        head_bytes += line.size();
        switch (reader.add_line(line)) {
            case ResponseHeadReader::Progress::Malformed:
                return unreachable();
            case ResponseHeadReader::Progress::Complete:
                return reader.head();
            case ResponseHeadReader::Progress::More:
                break;
        }
        if (head_bytes >= k_head_limit) return unreachable();
    }
}

}  // namespace

Result<BodyReader> fetch_strict(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact,
                                uint64_t from) {
    std::optional<ByteRange> rest;
    if (from > 0) rest = ByteRange{from, bound, std::nullopt};
    return fetch_strict(transport, path, bound, exact, rest);
}

Result<BodyReader> fetch_strict(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact,
                                const std::optional<ByteRange>& asked) {
    const auto now = Clock::now();
    if (now >= transport.m_deadline) return Error::msg(k_update_time_limit);
    const auto limit = request_time_limit(path, transport.m_deadline - now, transport.m_limits);
    KBO_TRY_ASSIGN(const Url joined, Url::parse(path, &transport.m_base));
    const WaitLimits limits{now + limit, transport.m_limits.io_timeout};
    std::optional<ByteRange> range;
    if (asked && asked->valid() && asked->size == bound &&
        (exact == Exact::Yes || asked->whole == WholeSize::AtMost)) {
        range = asked;
    }
    const std::string head_text = request_head(joined, range);

    // A kept connection the server has closed meanwhile fails before any byte of an
    // answer arrives; the request then goes once more over a new connection.
    std::shared_ptr<HttpConnection> connection;
    ResponseHead head;
    size_t head_bytes = 0;
    for (;;) {
        // A server may speak on a kept connection between two requests (a 408 before it
        // closes an idle connection): such a connection is dropped, never asked.
        const bool reused =
            transport.m_connection && transport.m_connection->idle() && transport.m_connection->quiet();
        if (reused) {
            connection = transport.m_connection;
            connection->set_idle(false);
        } else {
            transport.m_connection.reset();
            const ConnectSettings settings{&transport.m_base, transport.m_https_only, transport.m_trust_anchors.pem(),
                                           transport.m_limits.connect_timeout};
            KBO_TRY_ASSIGN(std::unique_ptr<HttpConnection> opened, HttpConnection::open(settings, limits.deadline));
            connection = std::move(opened);
            transport.m_connection = connection;
            ++transport.m_connections_opened;
        }
        head_bytes = 0;
        Status sent = connection->send_all(head_text, limits);
        Result<ResponseHead> got = sent.ok() ? read_head(*connection, limits, head_bytes) : Result<ResponseHead>(unreachable());
        if (got.ok()) {
            head = std::move(got).value();
            break;
        }
        connection->close();
        if (!reused || connection->received_any()) return std::move(got).error();
    }

    auto declared = check_response(head, bound, exact, range);
    if (!declared.ok()) {
        // The body of a refused response is never read, so the connection cannot carry
        // another request.
        connection->close();
        return std::move(declared).error();
    }
    auto t = std::make_unique<BodyReader::Transfer>();
    t->connection = connection;
    t->limits = limits;
    t->head_bytes = head_bytes;
    t->keep_connection = keeps_connection(head);
    if (head.status == 206) {
        t->start = range->from;
        t->partial = true;
        t->whole_size = range_whole_size(head, *range).value_or(0);
    }
    if (*declared) {
        t->framing = BodyReader::Transfer::Framing::Length;
        t->left = **declared;
    } else if (is_chunked(head)) {
        t->framing = BodyReader::Transfer::Framing::Chunked;
    } else {
        t->framing = BodyReader::Transfer::Framing::UntilClose;
        t->keep_connection = false;
    }
    // An empty body is read to its end at once.
    if (t->framing == BodyReader::Transfer::Framing::Length && t->left == 0) t->finish();
    return BodyReader(std::move(t));
}

Result<FeedTransport> open_feed(const fs::path& installation_root, const Feed& feed, TransportOptions options) {
    std::optional<LocalFeedServer> server;
    std::string address;
    if (const auto* url = std::get_if<FeedUrl>(&feed)) {
        address = url->url;
    } else {
        KBO_TRY_ASSIGN(LocalFeedServer started, LocalFeedServer::start(installation_root, std::get<FeedLocal>(feed).local));
        address = started.base_address();
        server.emplace(std::move(started));
    }
    // The local server's own address goes through the same rules as any feed address.
    KBO_TRY_ASSIGN(Url base, parse_feed_url(address));
    FeedTransport transport(std::move(base));
    transport.m_local_server = std::move(server);
    transport.m_https_only = transport.m_base.scheme() == k_https;
    transport.m_trust_anchors = std::move(options.trust_anchors);
    transport.m_limits = options.limits;
    transport.m_deadline = Clock::now() + options.limits.update_deadline;
    return transport;
}

}  // namespace kbo
