#include "transport/feed_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "transport/feed_url.h"

namespace kbo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_objects_prefix = "objects/";
constexpr std::string_view k_https = "https";

// Bytes curl reads from the socket at a time.
constexpr long k_receive_buffer = 64 * 1024;
// Body bytes held for the caller before the transfer is paused. One receive buffer is
// enough: during a read the bytes go straight to the caller.
constexpr size_t k_pending_limit = static_cast<size_t>(k_receive_buffer);
// All header lines of a response together, trailers included.
constexpr size_t k_head_limit = 64 * 1024;

Error unreachable() { return Error::msg(k_server_unreachable); }

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

long whole_milliseconds(Clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, LONG_MAX));
}

}  // namespace

struct BodyReader::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    bool attached = false;

    Clock::time_point deadline;
    // The IO timeout: once the connection stands (TCP and TLS, which the connect
    // timeout covers), no wait on the socket may pass it without a byte arriving. The
    // request is a few hundred bytes, so a stalled write shows up the same way.
    Clock::duration io_timeout{};
    bool connected = false;
    Clock::time_point last_activity;

    ResponseHeadReader head;
    size_t head_bytes = 0;
    bool head_complete = false;
    bool broken = false;  // a callback found the response unusable
    bool failed = false;  // the reader has reported an error

    std::optional<uint64_t> declared;
    uint64_t received = 0;  // body bytes taken, never more than declared
    // During a read, body bytes go straight into the caller's buffer; only what does
    // not fit (or arrives outside a read) waits in `pending`, which is compacted rather
    // than grown, so it never holds much more than k_pending_limit.
    std::span<unsigned char> target;
    size_t delivered = 0;
    std::vector<unsigned char> pending;
    size_t pending_at = 0;
    bool paused = false;

    bool finished = false;
    CURLcode result = CURLE_OK;

    ~Transfer() {
        if (attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(request_headers);
    }

    size_t unread() const { return pending.size() - pending_at; }
    bool body_complete() const { return declared && received == *declared; }

    // Runs the transfer until `satisfied` holds or it has finished. A broken response,
    // the request's time limit or a socket wait longer than the IO timeout fails.
    template <typename Predicate>
    Status pump(Predicate satisfied) {
        // Time spent by the caller between reads is no socket wait.
        last_activity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return unreachable();
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            if (broken) return unreachable();
            if (satisfied() || finished) return ok();
            const auto now = Clock::now();
            const auto idle_until = connected ? last_activity + io_timeout : Clock::time_point::max();
            if (now >= deadline || now >= idle_until) return unreachable();
            const long wait = whole_milliseconds(std::min(deadline, idle_until) - now);
            if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(wait, INT_MAX)), nullptr) != CURLM_OK) {
                return unreachable();
            }
        }
    }

    // Called by curl once the connection is established, just before the request goes out.
    static int on_connected(void* user, char*, char*, int, int) {
        auto& t = *static_cast<Transfer*>(user);
        t.connected = true;
        t.last_activity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        t.last_activity = Clock::now();
        t.head_bytes += n;
        if (t.head_bytes > k_head_limit) {
            t.broken = true;
            return 0;
        }
        if (t.head_complete) return n;
        switch (t.head.add_line(std::string_view(data, n))) {
            case ResponseHeadReader::Progress::Malformed:
                t.broken = true;
                return 0;
            case ResponseHeadReader::Progress::Complete:
                t.head_complete = true;
                break;
            case ResponseHeadReader::Progress::More:
                break;
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (t.unread() > 0 && t.unread() + n > k_pending_limit) {
            // curl keeps these bytes and hands them over again after the unpause.
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.last_activity = Clock::now();
        // Body bytes without a final head (after a 101, say): the head is judged as is.
        if (!t.head_complete && t.head.has_status()) t.head_complete = true;
        // Bytes beyond a declared length are no part of the body.
        const uint64_t room = t.declared ? *t.declared - t.received : UINT64_MAX;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
        t.received += take;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        if (t.unread() == 0) {
            t.pending.clear();
            t.pending_at = 0;
            // Nothing is waiting, so these bytes are the next the caller reads.
            const size_t direct = std::min(take, t.target.size() - t.delivered);
            std::copy_n(bytes, direct, t.target.begin() + static_cast<std::ptrdiff_t>(t.delivered));
            t.delivered += direct;
            bytes += direct;
            take -= direct;
        } else if (t.pending_at > 0) {
            t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(t.pending_at));
            t.pending_at = 0;
        }
        // Below the pause limit plus one delivery, so the buffer is allocated once.
        if (take > 0 && t.pending.capacity() == 0) t.pending.reserve(k_pending_limit + std::max(n, k_pending_limit));
        t.pending.insert(t.pending.end(), bytes, bytes + take);
        return n;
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
    auto fail = [&t] {
        t.failed = true;
        return unreachable();
    };
    if (t.unread() == 0) {
        // The caller's buffer is a target only for the length of this call.
        struct TargetScope {
            Transfer& t;
            ~TargetScope() {
                t.target = {};
                t.delivered = 0;
            }
        } scope{t};
        t.target = buffer;
        t.delivered = 0;
        while (t.delivered == 0 && t.unread() == 0) {
            if (t.body_complete()) return size_t{0};
            if (t.finished) {
                // The connection's end is the body's end only when no length was declared.
                if (t.result != CURLE_OK || t.declared) return fail();
                return size_t{0};
            }
            if (t.paused) {
                // curl hands the held bytes over again within this call.
                t.paused = false;
                if (curl_easy_pause(t.easy, CURLPAUSE_CONT) != CURLE_OK) return fail();
                if (t.delivered > 0 || t.unread() > 0) break;
            }
            auto pumped = t.pump([&t] { return t.delivered > 0 || t.unread() > 0 || t.body_complete(); });
            if (!pumped.ok()) return fail();
        }
        if (const size_t direct = t.delivered; direct > 0) return direct;
    }
    const size_t n = std::min(buffer.size(), t.unread());
    std::copy_n(t.pending.begin() + static_cast<std::ptrdiff_t>(t.pending_at), n, buffer.begin());
    t.pending_at += n;
    return n;
}

Result<BodyReader> fetch_strict(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact) {
    const auto now = Clock::now();
    if (now >= transport.m_deadline) return Error::msg(k_update_time_limit);
    const auto limit = request_time_limit(path, transport.m_deadline - now, transport.m_limits);
    KBO_TRY_ASSIGN(const Url joined, Url::parse(path, &transport.m_base));
    const std::string url = joined.href();
    if (!curl_ready()) return unreachable();

    auto t = std::make_unique<BodyReader::Transfer>();
    t->deadline = now + limit;
    t->io_timeout = transport.m_limits.io_timeout;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) return unreachable();
    for (const char* header : {"Accept-Encoding: identity", "Cache-Control: no-cache"}) {
        curl_slist* list = curl_slist_append(t->request_headers, header);
        if (!list) return unreachable();
        t->request_headers = list;
    }
    const auto no_ca_path = [](CURLcode set) { return set == CURLE_OK || set == CURLE_NOT_BUILT_IN; };
    const std::string_view pem = transport.m_trust_anchors.pem();
    curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    CURL* e = t->easy;
    const bool configured =
        curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, transport.m_https_only ? "https" : "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        // An empty proxy switches off the proxy variables of the environment as well.
        curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, whole_milliseconds(transport.m_limits.connect_timeout)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole_milliseconds(limit)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
        // curl would judge (and refuse, or misread) some lengths itself before the
        // rules see them; the body is framed here instead.
        curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, k_receive_buffer) == CURLE_OK &&
        // Without both set to nothing curl would still read the system's store.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        // A TLS library without CA folders (Schannel on Windows) refuses the option as
        // not built in: there is then no folder to switch off.
        no_ca_path(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr)) &&
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &BodyReader::Transfer::on_connected) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &BodyReader::Transfer::on_header) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BodyReader::Transfer::on_body) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK;
    if (!configured || curl_multi_add_handle(t->multi, e) != CURLM_OK) return unreachable();
    t->attached = true;

    BodyReader::Transfer& tr = *t;
    KBO_TRY(tr.pump([&tr] { return tr.head_complete; }));
    // A transfer that ended after a status line but without the blank line is no response.
    if (!tr.head_complete) return unreachable();
    KBO_TRY_ASSIGN(tr.declared, check_response(tr.head.head(), bound, exact));
    if (tr.declared && tr.received > *tr.declared) {
        // Bytes taken before the length was known, beyond it.
        tr.pending.resize(tr.pending.size() - static_cast<size_t>(tr.received - *tr.declared));
        tr.received = *tr.declared;
    }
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
