#include "transport/feed_transport.h"

#include <stdlib.h>  // setenv, unsetenv: proxy and certificate variables the client must ignore

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "common/text.h"
#include "files/safe_files.h"
#include "testing/hostile_server.h"
#include "testing/raw_client.h"
#include "testing/test_pki.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using namespace std::chrono_literals;
using testing::HostileServer;
using testing::http_response;
using testing::Script;
using testing::Step;

const std::string k_unreachable(k_server_unreachable);

TransportOptions quick(TransportLimits limits = {}) {
    TransportOptions options;
    options.limits = limits;
    return options;
}

FeedTransport open_url(const std::string& base, TransportOptions options = quick()) {
    auto transport = open_feed("/nowhere/dist", FeedUrl{base}, std::move(options));
    EXPECT_THAT(transport, IsOk());
    return std::move(transport).value();
}

// Fetches and reads the whole body as read_limited does: the body, or the rendered
// error of whichever step failed.
struct Outcome {
    bool ok = false;
    std::string text;  // the body, or the rendered error
};

Outcome fetch_all(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact) {
    auto reader = fetch_strict(transport, path, bound, exact);
    if (!reader.ok()) return {false, "fetch: " + reader.error().render()};
    auto body = read_limited(*reader, bound);
    if (!body.ok()) return {false, "read: " + body.error().render()};
    return {true, *body};
}

std::string chunked(const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) {
        std::ostringstream size;
        size << std::hex << c.size();
        out += size.str() + "\r\n" + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return out;
}

TEST(FetchStrict, AppliesEveryResponseRule) {
    struct Case {
        std::string name;
        Script script;
        uint64_t bound;
        Exact exact;
        Outcome expected;
        uint64_t from = 0;  // above 0: a request for the object's bytes from there on
        std::optional<uint64_t> to = std::nullopt;  // a request for the bytes from `from` to `to`
    };
    const std::string body64 = pattern(64);
    const std::string unexpected = "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt.";
    const auto partial = [&](std::vector<std::string> headers, std::string_view body) {
        return Script{Step::send(http_response("206 Partial Content", std::move(headers), body))};
    };
    const std::string ok_head = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"identity body with its length", {Step::send(http_response("200 OK", {"Content-Length: 5"}, "hello"))}, 64, Exact::No, {true, "hello"}},
        {"204", {Step::send(http_response("204 No Content", {}))}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."}},
        {"307", {Step::send(http_response("307 Temporary Redirect", {"Location: /x", "Content-Length: 0"}))}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."}},
        {"404", {Step::send(http_response("404 Not Found", {"Content-Length: 9"}, "not found"))}, 64, Exact::No, {false, "fetch: Updateabruf fehlgeschlagen (HTTP 404)."}},
        {"503", {Step::send(http_response("503 Service Unavailable", {"Content-Length: 0"}))}, 64, Exact::No, {false, "fetch: Updateabruf fehlgeschlagen (HTTP 503)."}},
        {"interim 100 before the answer", {Step::send("HTTP/1.1 100 Continue\r\n\r\n" + http_response("200 OK", {"Content-Length: 2"}, "ok"))}, 64, Exact::No, {true, "ok"}},
        {"interim 103 before the answer", {Step::send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + http_response("200 OK", {"Content-Length: 2"}, "ok"))}, 64, Exact::No, {true, "ok"}},
        {"interim 100, then the end", {Step::send("HTTP/1.1 100 Continue\r\n\r\n")}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
        {"101, then the end", {Step::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n")}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."}},
        {"102, then the end", {Step::send("HTTP/1.1 102 Processing\r\n\r\n")}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."}},
        {"150, then the end", {Step::send("HTTP/1.1 150 Odd\r\n\r\n")}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."}},
        {"space before the colon", {Step::send(http_response("200 OK", {"Content-Length : 2"}, "ok"))}, 64, Exact::Yes, {false, "fetch: " + k_unreachable}},
        {"gzip with a plain body", {Step::send(http_response("200 OK", {"Content-Encoding: gzip", "Content-Length: 5"}, "hello"))}, 64, Exact::No, {false, "fetch: Komprimierte HTTP-Antwort abgewiesen."}},
        {"identity in capitals", {Step::send(http_response("200 OK", {"Content-Encoding: IDENTITY", "Content-Length: 5"}, "hello"))}, 64, Exact::No, {true, "hello"}},
        {"two equal lengths", {Step::send(http_response("200 OK", {"Content-Length: 5", "Content-Length: 5"}, "hello"))}, 64, Exact::No, {false, "fetch: Mehrdeutige HTTP-Antwort."}},
        {"length with chunked", {Step::send(http_response("200 OK", {"Content-Length: 5", "Transfer-Encoding: chunked"}, chunked({"hello"})))}, 64, Exact::No, {false, "fetch: Mehrdeutige HTTP-Antwort."}},
        {"+64", {Step::send(http_response("200 OK", {"Content-Length: +64"}, body64))}, 64, Exact::Yes, {true, body64}},
        {"-1", {Step::send(http_response("200 OK", {"Content-Length: -1"}, "x"))}, 64, Exact::No, {false, "fetch: Ungültige HTTP-Größe.: invalid digit"}},
        {"0x40", {Step::send(http_response("200 OK", {"Content-Length: 0x40"}, body64))}, 64, Exact::No, {false, "fetch: Ungültige HTTP-Größe.: invalid digit"}},
        {"empty length", {Step::send(http_response("200 OK", {"Content-Length: "}, "x"))}, 64, Exact::No, {false, "fetch: Ungültige HTTP-Größe.: no digits"}},
        {"exact bound met", {Step::send(http_response("200 OK", {"Content-Length: 64"}, body64))}, 64, Exact::Yes, {true, body64}},
        {"exact bound, 63", {Step::send(http_response("200 OK", {"Content-Length: 63"}, body64.substr(1)))}, 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}},
        {"exact bound, 65", {Step::send(http_response("200 OK", {"Content-Length: 65"}, body64 + "x"))}, 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}},
        {"upper bound, 63", {Step::send(http_response("200 OK", {"Content-Length: 63"}, body64.substr(1)))}, 64, Exact::No, {true, body64.substr(1)}},
        {"upper bound, 65", {Step::send(http_response("200 OK", {"Content-Length: 65"}, body64 + "x"))}, 64, Exact::No, {false, "fetch: Unerwartete HTTP-Größe."}},
        {"chunked without length", {Step::send(http_response("200 OK", {"Transfer-Encoding: chunked"}, chunked({"hel", "lo"})))}, 64, Exact::No, {true, "hello"}},
        {"chunked beyond the bound", {Step::send(http_response("200 OK", {"Transfer-Encoding: chunked"}, chunked({body64, "x"})))}, 64, Exact::No, {false, "read: Datenmenge überschreitet das Limit."}},
        {"chunked cut short", {Step::send(ok_head + "Transfer-Encoding: chunked\r\n\r\n10\r\nonly")}, 64, Exact::No, {false, "read: " + k_unreachable}},
        {"no length, ends with the connection", {Step::send(http_response("200 OK", {}, "until close"))}, 64, Exact::No, {true, "until close"}},
        {"no length, beyond the bound", {Step::send(http_response("200 OK", {}, body64 + "x"))}, 64, Exact::No, {false, "read: Datenmenge überschreitet das Limit."}},
        {"body shorter than its length", {Step::send(http_response("200 OK", {"Content-Length: 10"}, "short"))}, 64, Exact::No, {false, "read: " + k_unreachable}},
        {"bytes after the declared length", {Step::send(http_response("200 OK", {"Content-Length: 5"}, "helloEXTRA"))}, 5, Exact::Yes, {true, "hello"}},
        {"empty body", {Step::send(http_response("200 OK", {"Content-Length: 0"}))}, 64, Exact::No, {true, ""}},
        {"no response at all", {}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
        {"not HTTP", {Step::send("hello\r\n\r\n")}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
        {"head cut off", {Step::send(ok_head + "Content-Length: 5\r\n")}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
        {"folded header line", {Step::send(ok_head + "Content-Length: 5\r\n 5\r\n\r\nhello")}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
        {"rest of the object for a range request", partial({"Content-Range: bytes 60-63/64", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {true, body64.substr(60)}, 60},
        {"rest from its first byte", partial({"Content-Range: bytes 1-63/64", "Content-Length: 63"}, body64.substr(1)), 64, Exact::Yes, {true, body64.substr(1)}, 1},
        {"whole object for a range request", {Step::send(http_response("200 OK", {"Content-Length: 64"}, body64))}, 64, Exact::Yes, {true, body64}, 60},
        {"206 to a plain request", partial({"Content-Range: bytes 0-63/64", "Content-Length: 64"}, body64), 64, Exact::Yes, {false, unexpected}},
        {"range, wrong start", partial({"Content-Range: bytes 59-63/64", "Content-Length: 5"}, body64.substr(59)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, wrong end", partial({"Content-Range: bytes 60-62/64", "Content-Length: 3"}, body64.substr(60, 3)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, wrong total", partial({"Content-Range: bytes 60-63/65", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, unknown total", partial({"Content-Range: bytes 60-63/*", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, other unit", partial({"Content-Range: items 60-63/64", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, two Content-Range lines", partial({"Content-Range: bytes 60-63/64", "Content-Range: bytes 60-63/64", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, missing Content-Range", partial({"Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, unexpected}, 60},
        {"range, missing length", partial({"Content-Range: bytes 60-63/64", "Transfer-Encoding: chunked"}, chunked({body64.substr(60)})), 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}, 60},
        {"range, length of the whole", partial({"Content-Range: bytes 60-63/64", "Content-Length: 64"}, body64), 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}, 60},
        {"range, gzip", partial({"Content-Range: bytes 60-63/64", "Content-Encoding: gzip", "Content-Length: 4"}, body64.substr(60)), 64, Exact::Yes, {false, "fetch: Komprimierte HTTP-Antwort abgewiesen."}, 60},
        {"range not satisfiable", {Step::send(http_response("416 Range Not Satisfiable", {"Content-Range: bytes */64", "Content-Length: 0"}))}, 64, Exact::Yes, {false, "fetch: Updateabruf fehlgeschlagen (HTTP 416)."}, 60},
        {"span of the object", partial({"Content-Range: bytes 10-19/64", "Content-Length: 10"}, body64.substr(10, 10)), 64, Exact::Yes, {true, body64.substr(10, 10)}, 10, 19},
        {"span from the first byte", partial({"Content-Range: bytes 0-15/64", "Content-Length: 16"}, body64.substr(0, 16)), 64, Exact::Yes, {true, body64.substr(0, 16)}, 0, 15},
        {"span of the last byte", partial({"Content-Range: bytes 63-63/64", "Content-Length: 1"}, body64.substr(63)), 64, Exact::Yes, {true, body64.substr(63)}, 63, 63},
        {"whole object for a span", {Step::send(http_response("200 OK", {"Content-Length: 64"}, body64))}, 64, Exact::Yes, {true, body64}, 10, 19},
        {"whole object of another size for a span", {Step::send(http_response("200 OK", {"Content-Length: 10"}, body64.substr(10, 10)))}, 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}, 10, 19},
        {"span answered with the rest", partial({"Content-Range: bytes 10-63/64", "Content-Length: 54"}, body64.substr(10)), 64, Exact::Yes, {false, unexpected}, 10, 19},
        {"span, wrong end", partial({"Content-Range: bytes 10-18/64", "Content-Length: 9"}, body64.substr(10, 9)), 64, Exact::Yes, {false, unexpected}, 10, 19},
        {"span, two ranges", partial({"Content-Range: bytes 10-19/64", "Content-Range: bytes 30-39/64", "Content-Length: 10"}, body64.substr(10, 10)), 64, Exact::Yes, {false, unexpected}, 10, 19},
        {"span, length of the rest", partial({"Content-Range: bytes 10-19/64", "Content-Length: 54"}, body64.substr(10)), 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}, 10, 19},
        {"span, missing length", partial({"Content-Range: bytes 10-19/64"}, body64.substr(10, 10)), 64, Exact::Yes, {false, "fetch: Unerwartete HTTP-Größe."}, 10, 19},
        {"endless head", {Step::send(ok_head + [] {
             std::string lines;
             for (int i = 0; i < 4000; ++i) lines += "X-Filler: 0123456789\r\n";
             return lines;
         }())}, 64, Exact::No, {false, "fetch: " + k_unreachable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.script);
        FeedTransport transport = open_url(server.base_url());
        Outcome got;
        const bool ranged = c.from > 0 || c.to;
        auto fetched = c.to ? fetch_strict(transport, "manifest.json", c.bound, c.exact, ByteRange{c.from, c.bound, c.to})
                            : fetch_strict(transport, "manifest.json", c.bound, c.exact, c.from);
        if (auto& reader = fetched; !reader.ok()) {
            got = {false, "fetch: " + reader.error().render()};
        } else {
            // A 206 carries the range from `from`, a 200 the whole object.
            const bool part = ranged && c.expected.text.size() != c.bound;
            EXPECT_EQ(reader->partial(), part);
            EXPECT_EQ(reader->start(), part ? c.from : 0);
            auto body = read_limited(*reader, c.bound);
            got = body.ok() ? Outcome{true, *body} : Outcome{false, "read: " + body.error().render()};
        }
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.text, c.expected.text);
        EXPECT_EQ(server.connections(), 1u);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string range =
            "\r\nRange: bytes=" + std::to_string(c.from) + "-" + (c.to ? std::to_string(*c.to) : "") + "\r\n";
        EXPECT_EQ(requests[0].find(range) != std::string::npos, ranged) << requests[0];
        EXPECT_EQ(ascii_lower(requests[0]).find("range:") != std::string::npos, ranged) << requests[0];
    }
}

// A range of a whole known only by its largest size (a chunk index): the 206 names the
// whole's size, and a smaller whole gives its bytes from the start to its end.
TEST(FetchStrict, ARangeOfAWholeOfUnknownSizeTakesTheSizeTheAnswerNames) {
    const std::string body64 = pattern(64);
    const std::string unexpected = "fetch: Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt.";
    const auto partial = [](const std::string& content_range, std::string_view body) {
        return Script{Step::send(http_response(
            "206 Partial Content", {"Content-Range: " + content_range, "Content-Length: " + std::to_string(body.size())},
            body))};
    };
    struct Case {
        std::string name;
        Script script;
        Outcome expected;
        uint64_t whole_size;  // of a 206
    };
    const std::vector<Case> cases = {
        {"the bytes asked for", partial("bytes 0-15/40", body64.substr(0, 16)), {true, body64.substr(0, 16)}, 40},
        {"a smaller whole, to its end", partial("bytes 0-9/10", body64.substr(0, 10)), {true, body64.substr(0, 10)}, 10},
        {"a whole of the largest size", partial("bytes 0-15/64", body64.substr(0, 16)), {true, body64.substr(0, 16)}, 64},
        {"a whole above the largest size", partial("bytes 0-15/65", body64.substr(0, 16)), {false, unexpected}, 0},
        {"a whole of no bytes", partial("bytes 0-15/0", body64.substr(0, 16)), {false, unexpected}, 0},
        {"cut short of a larger whole", partial("bytes 0-9/40", body64.substr(0, 10)), {false, unexpected}, 0},
        {"past the end of its whole", partial("bytes 0-15/12", body64.substr(0, 16)), {false, unexpected}, 0},
        {"an unknown whole", partial("bytes 0-15/*", body64.substr(0, 16)), {false, unexpected}, 0},
        {"a size in another spelling", partial("bytes 0-15/+40", body64.substr(0, 16)), {false, unexpected}, 0},
        {"no size", partial("bytes 0-15", body64.substr(0, 16)), {false, unexpected}, 0},
        {"the whole for the range", {Step::send(http_response("200 OK", {"Content-Length: 40"}, body64.substr(0, 40)))},
         {true, body64.substr(0, 40)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.script);
        FeedTransport transport = open_url(server.base_url());
        auto fetched = fetch_strict(transport, "chunks/x", 64, Exact::No, ByteRange{0, 64, 15, WholeSize::AtMost});
        Outcome got;
        if (!fetched.ok()) {
            got = {false, "fetch: " + fetched.error().render()};
        } else {
            EXPECT_EQ(fetched->partial(), c.whole_size != 0);
            EXPECT_EQ(fetched->whole_size(), c.whole_size);
            auto body = read_limited(*fetched, 64);
            got = body.ok() ? Outcome{true, *body} : Outcome{false, "read: " + body.error().render()};
        }
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.text, c.expected.text);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find("\r\nRange: bytes=0-15\r\n"), std::string::npos) << requests[0];
    }
}

// Reads a body to its end in pieces of the hashing chunk size, as stream_verified does.
Outcome read_to_end(BodyReader& reader) {
    std::string got;
    std::vector<unsigned char> buffer(131'072);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n.ok()) return {false, "read: " + n.error().render()};
        if (*n == 0) return {true, got};
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

TEST(FetchStrict, CarriesAWholeCheckOverOneConnection) {
    const std::string big = pattern(300'000);
    HostileServer server(
        [&](const std::string& head) -> Script {
            const std::string target = testing::request_target(head);
            if (target == "/chunked") return {Step::send(http_response("200 OK", {"Transfer-Encoding: chunked"}, chunked({"hel", "lo"})))};
            if (target == "/big") return {Step::send(http_response("200 OK", {"Content-Length: " + std::to_string(big.size())}, big))};
            if (target == "/empty") return {Step::send(http_response("200 OK", {"Content-Length: 0"}))};
            return {Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))};
        },
        std::nullopt, testing::ConnectionUse::KeepOpen);
    FeedTransport transport = open_url(server.base_url());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(fetch_all(transport, "manifest.json", 64, Exact::No).text, "ok");
        EXPECT_EQ(fetch_all(transport, "chunked", 64, Exact::No).text, "hello");
        EXPECT_EQ(fetch_all(transport, "empty", 64, Exact::No).text, "");
        // Read in pieces, as an object is: the last piece ends the body and frees the
        // connection before the reader reports the end.
        auto reader = fetch_strict(transport, "big", big.size(), Exact::Yes);
        ASSERT_THAT(reader, IsOk());
        const Outcome got = read_to_end(*reader);
        EXPECT_TRUE(got.ok && got.text == big) << got.text.size();
    }
    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(transport.connections_opened(), 1u);
}

TEST(FetchStrict, TakesANewConnectionAfterAResponseThatCannotBeFollowed) {
    struct Case {
        std::string name;
        std::string first;  // the answer to the first request
        bool read_first;    // whether the first body is read to its end
        // Bytes the server sends on the kept connection a while after that answer, once
        // the client has read it: they reach the client in a later segment.
        std::string later = {};
    };
    const std::string stray_408 = http_response("408 Request Timeout", {"Content-Length: 0", "Connection: close"});
    const std::vector<Case> cases = {
        {"refused by a rule", http_response("404 Not Found", {"Content-Length: 9"}, "not found"), true},
        {"refused length", http_response("200 OK", {"Content-Length: 65"}, pattern(65)), true},
        {"body left unread", http_response("200 OK", {"Content-Length: 5"}, "hello"), false},
        {"Connection: close", http_response("200 OK", {"Content-Length: 5", "Connection: close"}, "hello"), true},
        {"Connection list naming close", http_response("200 OK", {"Content-Length: 5", "Connection: foo, Close"}, "hello"), true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"bytes after the declared length", http_response("200 OK", {"Content-Length: 5"}, "helloHTTP/1.1 200 OK\r\n\r\n"), true},
        {"an unsolicited 408 on the idle connection", http_response("200 OK", {"Content-Length: 5"}, "hello"), true,
         stray_408},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(
            [&](const std::string& head) -> Script {
                if (testing::request_target(head) != "/first") {
                    return {Step::send(http_response("200 OK", {"Content-Length: 6"}, "second"))};
                }
                if (c.later.empty()) return {Step::send(c.first)};
                return {Step::send(c.first), Step::pause(50ms), Step::send(c.later)};
            },
            std::nullopt, testing::ConnectionUse::KeepOpen);
        FeedTransport transport = open_url(server.base_url());
        {
            auto reader = fetch_strict(transport, "first", 64, Exact::No);
            if (reader.ok() && c.read_first) {
                EXPECT_TRUE(read_to_end(*reader).ok);
            }
        }
        if (!c.later.empty()) {
            ASSERT_TRUE(server.wait_for_steps(3));
        }
        EXPECT_EQ(fetch_all(transport, "second", 64, Exact::No).text, "second");
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(transport.connections_opened(), 2u);
    }
}

TEST(FetchStrict, RequestOnAConnectionTheServerClosedGoesOverANewOne) {
    // The server closes each connection after its answer without saying so: the next
    // request finds the kept connection closed before any answer and is sent again.
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))});
    FeedTransport transport = open_url(server.base_url());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetch_all(transport, "manifest.json", 64, Exact::No).text, "ok");
        ASSERT_TRUE(server.wait_for_answered(static_cast<size_t>(i + 1)));
    }
    EXPECT_EQ(server.connections(), 3u);
    // Only requests that reached a server with their head count; none was lost or doubled.
    size_t heads = 0;
    for (const std::string& head : server.requests()) heads += head.empty() ? 0 : 1;
    EXPECT_EQ(heads, 3u);
}

TEST(FetchStrict, NeverFollowsARedirect) {
    HostileServer target({Step::send(http_response("200 OK", {"Content-Length: 2"}, "no"))});
    HostileServer server({Step::send(http_response("302 Found", {"Location: " + target.base_url() + "manifest.json", "Content-Length: 0"}))});
    FeedTransport transport = open_url(server.base_url());
    EXPECT_THAT(fetch_strict(transport, "manifest.json", 64, Exact::No),
                FailsWith("Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt."));
    EXPECT_TRUE(server.wait_for_answered(1));
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(target.connections(), 0u);
}

TEST(FetchStrict, SendsOneGetWithItsHeaders) {
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))});
    // The address as an installation may write it: normalised before the join.
    FeedTransport transport = open_url("http://LOCALHOST:" + std::to_string(server.port()) + "/feed");
    EXPECT_EQ(transport.base().href(), server.base_url() + "feed/");
    const std::string digest(64, 'c');
    EXPECT_TRUE(fetch_all(transport, "objects/" + digest, 2, Exact::Yes).ok);
    ASSERT_TRUE(server.wait_for_answered(1));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    EXPECT_EQ(head.rfind("GET /feed/objects/" + digest + " HTTP/1.1\r\n", 0), 0u) << head;
    const size_t encoding = head.find("\r\nAccept-Encoding: identity\r\n");
    const size_t cache = head.find("\r\nCache-Control: no-cache\r\n");
    EXPECT_NE(encoding, std::string::npos) << head;
    EXPECT_NE(cache, std::string::npos) << head;
    EXPECT_LT(encoding, cache) << head;
    EXPECT_EQ(ascii_lower(head).find("accept-encoding", encoding + 3), std::string::npos) << head;
}

TEST(FetchStrict, IgnoresProxyVariables) {
    HostileServer proxy({Step::send(http_response("200 OK", {"Content-Length: 5"}, "proxy"))});
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 6"}, "direct"))});
    const std::string proxy_url = proxy.base_url();
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) testing::set_env(name, proxy_url);
    FeedTransport transport = open_url(server.base_url());
    const Outcome got = fetch_all(transport, "manifest.json", 64, Exact::No);
    for (const char* name : names) testing::unset_env(name);
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, "direct");
    EXPECT_EQ(proxy.connections(), 0u);
}

TEST(FetchStrict, StreamsLargeBodiesWhole) {
    const std::string big = pattern(5 * 1024 * 1024 + 3);
    struct Case {
        std::string name;
        std::string response;
    };
    const std::vector<Case> cases = {
        {"declared length", http_response("200 OK", {"Content-Length: " + std::to_string(big.size())}, big)},
        {"chunked", http_response("200 OK", {"Transfer-Encoding: chunked"},
                                  chunked({big.substr(0, 1000000), big.substr(1000000, 3000000), big.substr(4000000)}))},
        {"until close", http_response("200 OK", {}, big)},
    };
    // Small reads make the transfer pause and resume many times and keep bytes waiting;
    // reads of the hashing chunk and beyond take bytes straight from the connection,
    // several of curl's deliveries into one buffer.
    for (const size_t buffer_size : {size_t{4096 + 7}, size_t{131'072}, size_t{3 * 1024 * 1024 + 1}})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", reads of " + std::to_string(buffer_size));
        HostileServer server({Step::send(c.response)});
        FeedTransport transport = open_url(server.base_url());
        auto reader = fetch_strict(transport, "objects/x", big.size(), Exact::No);
        ASSERT_THAT(reader, IsOk());
        std::string got;
        std::vector<unsigned char> buffer(buffer_size);
        for (;;) {
            auto n = reader->read(buffer);
            ASSERT_THAT(n, IsOk());
            if (*n == 0) break;
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
            ASSERT_LE(got.size(), big.size());
        }
        EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
    }
}

TEST(FetchStrict, RequestTimeLimitsCutSlowServers) {
    const std::string trickle(150, 't');
    struct Case {
        std::string name;
        Script script;
        TransportLimits limits;
        Outcome expected;
    };
    // Each server would finish cleanly after three seconds, so only a limit can fail it; the
    // limits leave a loaded machine a second for the connection and the head.
    const std::vector<Case> cases = {
        {"trickling body cut by the request limit",
         {Step::send(http_response("200 OK", {}, "")), Step::trickle(trickle, 20ms)},
         {.request_time_limit = 1s},
         {false, "read: " + k_unreachable}},
        {"trickling body cut by the update deadline",
         {Step::send(http_response("200 OK", {}, "")), Step::trickle(trickle, 20ms)},
         {.update_deadline = 1s, .request_time_limit = 60s},
         {false, "read: " + k_unreachable}},
        {"trickling head cut by the request limit",
         {Step::trickle(http_response("200 OK", {"Content-Length: 2"}, "ok"), 60ms)},
         {.request_time_limit = 1s},
         {false, "fetch: " + k_unreachable}},
        {"silent server cut by the IO timeout",
         {Step::pause(3s), Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))},
         {.io_timeout = 1s},
         {false, "fetch: " + k_unreachable}},
        {"stalled body cut by the IO timeout",
         {Step::send(http_response("200 OK", {"Content-Length: 4"}, "ab")), Step::pause(3s), Step::send("cd")},
         {.io_timeout = 1s},
         {false, "read: " + k_unreachable}},
        {"slow but steady body within the limits",
         {Step::send(http_response("200 OK", {"Content-Length: 6"}, "")), Step::trickle("steady", 30ms)},
         {.request_time_limit = 5s, .io_timeout = 2s},
         {true, "steady"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.script);
        FeedTransport transport = open_url(server.base_url(), quick(c.limits));
        const Outcome got = fetch_all(transport, "manifest.json", 1024, Exact::No);
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.text, c.expected.text);
    }
}

TEST(FetchStrict, SendsNothingAfterTheDeadline) {
    HostileServer server({Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))});
    FeedTransport transport = open_url(server.base_url(), quick({.update_deadline = 0ms}));
    EXPECT_THAT(fetch_strict(transport, "manifest.json", 64, Exact::No), FailsWith("Update-Zeitlimit erreicht."));
    EXPECT_THAT(fetch_strict(transport, "objects/x", 64, Exact::No), FailsWith("Update-Zeitlimit erreicht."));
    EXPECT_EQ(server.connections(), 0u);
}

TEST(RequestTimeLimit, ObjectsGetTheLongerLimitWithinTheBudget) {
    struct Case {
        std::string path;
        std::chrono::seconds time_left;
        std::chrono::seconds limit;
    };
    const std::vector<Case> cases = {
        {"manifest.json", 600s, 15s},
        {"signatures/x.sig", 600s, 15s},
        {"objects/" + std::string(64, 'a'), 600s, 180s},
        {"objects/", 600s, 180s},
        {"Objects/" + std::string(64, 'a'), 600s, 15s},
        {"objects", 600s, 15s},
        {"objectsx/a", 600s, 15s},
        {"manifest.json", 10s, 10s},
        {"objects/" + std::string(64, 'a'), 10s, 10s},
        {"objects/" + std::string(64, 'a'), 100s, 100s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request_time_limit(c.path, c.time_left, TransportLimits{}), c.limit) << c.path << " with " << c.time_left.count() << " s left";
    }
}

class FetchOverTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new testing::TestPki(testing::make_test_pki()); }
    static void TearDownTestSuite() { delete s_pki; }
    static testing::TestPki* s_pki;
};
testing::TestPki* FetchOverTls::s_pki = nullptr;

TEST_F(FetchOverTls, TrustsExactlyTheGivenRoots) {
    const Script script{Step::send(http_response("200 OK", {"Content-Length: 6"}, "secret"))};
    {
        HostileServer server(script, s_pki->server);
        TransportOptions options;
        options.trust_anchors = TrustAnchors::from_pem(s_pki->ca_pem);
        FeedTransport transport = open_url(server.base_url(), options);
        const Outcome got = fetch_all(transport, "manifest.json", 64, Exact::No);
        EXPECT_TRUE(got.ok) << got.text;
        EXPECT_EQ(got.text, "secret");
    }
    // A kept TLS connection carries the next request; one the server closed meanwhile
    // fails that request's write or read, never the process, and a new one takes it.
    for (const auto use : {testing::ConnectionUse::KeepOpen, testing::ConnectionUse::OneAnswer}) {
        HostileServer server(script, s_pki->server, use);
        TransportOptions options;
        options.trust_anchors = TrustAnchors::from_pem(s_pki->ca_pem);
        FeedTransport transport = open_url(server.base_url(), options);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(fetch_all(transport, "manifest.json", 64, Exact::No).text, "secret");
            if (use == testing::ConnectionUse::OneAnswer) {
                ASSERT_TRUE(server.wait_for_answered(static_cast<size_t>(i)));
            }
        }
        EXPECT_EQ(server.connections(), use == testing::ConnectionUse::KeepOpen ? 1u : 3u);
        // The server would take h2: the client must offer HTTP/1.1 alone, the protocol it
        // speaks (a TLS library without ALPN offers nothing).
        for (const auto& offered : server.offered_protocols()) EXPECT_EQ(offered, std::vector<std::string>{"http/1.1"});
    }
    // The test root as the system's store would name it: still not trusted.
    testing::TempDir dir;
    const std::string ca_file = (dir / "ca.pem").string();
    testing::write_file(ca_file, s_pki->ca_pem);
    testing::set_env("SSL_CERT_FILE", ca_file);
    testing::set_env("CURL_CA_BUNDLE", ca_file);
    for (TrustAnchors anchors : {TrustAnchors::built_in(), TrustAnchors::from_pem(testing::make_test_pki().ca_pem)}) {
        HostileServer server(script, s_pki->server);
        TransportOptions options;
        options.trust_anchors = anchors;
        FeedTransport transport = open_url(server.base_url(), options);
        EXPECT_THAT(fetch_strict(transport, "manifest.json", 64, Exact::No), FailsWith(k_unreachable));
        // No request reached the server. Schannel checks the chain once the handshake is
        // done, so the server may see a connection that ends without a request.
        for (const std::string& head : server.requests()) EXPECT_EQ(head, "");
    }
    testing::unset_env("SSL_CERT_FILE");
    testing::unset_env("CURL_CA_BUNDLE");
}

TEST_F(FetchOverTls, KeptConnectionThatSpokeAfterItsAnswerIsNotReused) {
    const std::string head = http_response("200 OK", {"Content-Length: 5"});
    const std::string stray_408 = http_response("408 Request Timeout", {"Content-Length: 0", "Connection: close"});
    struct Case {
        std::string name;
        Script first;
        size_t steps;  // of `first`, all carried out before the next request
    };
    const std::vector<Case> cases = {
        {"a later record", {Step::send(head + "hello"), Step::pause(50ms), Step::send(stray_408)}, 3},
        // The body is read to its length alone: the rest of its record stays decrypted
        // in TLS, where the socket no longer shows it.
        {"the body's own record", {Step::send(head), Step::pause(50ms), Step::send("hello" + stray_408)}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(
            [&](const std::string& request) -> Script {
                if (testing::request_target(request) == "/first") return c.first;
                return {Step::send(http_response("200 OK", {"Content-Length: 6"}, "second"))};
            },
            s_pki->server, testing::ConnectionUse::KeepOpen);
        TransportOptions options;
        options.trust_anchors = TrustAnchors::from_pem(s_pki->ca_pem);
        FeedTransport transport = open_url(server.base_url(), options);
        EXPECT_EQ(fetch_all(transport, "first", 64, Exact::No).text, "hello");
        ASSERT_TRUE(server.wait_for_steps(c.steps));
        EXPECT_EQ(fetch_all(transport, "second", 64, Exact::No).text, "second");
        EXPECT_EQ(server.connections(), 2u);
    }
}

TEST_F(FetchOverTls, HttpsBaseNeverSpeaksPlainHttp) {
    HostileServer plain({Step::send(http_response("200 OK", {"Content-Length: 2"}, "ok"))});
    // The plain server waits for a request head that never comes; the client for a
    // TLS answer that never comes: the connect timeout, which covers the handshake,
    // ends both.
    TransportOptions options = quick({.connect_timeout = 300ms});
    options.trust_anchors = TrustAnchors::from_pem(s_pki->ca_pem);
    FeedTransport transport = open_url("https://127.0.0.1:" + std::to_string(plain.port()) + "/", options);
    EXPECT_THAT(fetch_strict(transport, "manifest.json", 64, Exact::No), FailsWith(k_unreachable));
    ASSERT_TRUE(plain.wait_for_answered(1));
    for (const auto& request : plain.requests()) EXPECT_EQ(request.find("GET"), std::string::npos);
}

TEST(TrustAnchors, BuiltInSetIsTheBundleOfTheBuild) {
    std::ifstream in(KBO_CA_BUNDLE_PATH, std::ios::binary);
    std::ostringstream bundle;
    bundle << in.rdbuf();
    const std::string_view built_in = TrustAnchors::built_in().pem();
    EXPECT_EQ(built_in.size(), bundle.str().size());
    EXPECT_TRUE(built_in == bundle.str());
    size_t certificates = 0;
    for (size_t at = built_in.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = built_in.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++certificates;
    }
    EXPECT_GT(certificates, 50u);
}

TEST(OpenFeed, UrlFeedMustBeAFeedAddress) {
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"http://example.com/feed/", "Updates sind nur per HTTPS oder über die lokale Loopback-Adresse erlaubt."},
        {"ftp://127.0.0.1/", "Updates sind nur per HTTPS oder über die lokale Loopback-Adresse erlaubt."},
        {"https://example.com/feed?x", "Ungültige Updateadresse."},
        {" https://example.com/", "Ungültige Updateadresse."},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(open_feed("/nowhere/dist", FeedUrl{c.url}, quick()), FailsWith(c.error)) << c.url;
    }
    auto transport = open_feed("/nowhere/dist", FeedUrl{"https://example.com/feed"}, quick());
    ASSERT_THAT(transport, IsOk());
    EXPECT_EQ(transport->base().href(), "https://example.com/feed/");
    EXPECT_FALSE(transport->local_server().has_value());
}

TEST(OpenFeed, LocalFeedIsServedForTheLengthOfTheTransport) {
    testing::TempDir project;
    fs::create_directories(project / "dist");
    testing::write_file(project / "feed" / "manifest.json", "{\"local\":true}");
    uint16_t port = 0;
    {
        auto transport = open_feed(project / "dist", FeedLocal{"feed"}, quick());
        ASSERT_THAT(transport, IsOk());
        ASSERT_TRUE(transport->local_server().has_value());
        port = transport->local_server()->port();
        EXPECT_EQ(transport->base().href(), transport->local_server()->base_address());
        const Outcome got = fetch_all(*transport, "manifest.json", 4096, Exact::No);
        EXPECT_TRUE(got.ok) << got.text;
        EXPECT_EQ(got.text, "{\"local\":true}");
        EXPECT_EQ(fetch_all(*transport, "objects/" + std::string(64, 'a'), 10, Exact::Yes).text,
                  "fetch: Updateabruf fehlgeschlagen (HTTP 404).");
    }
    EXPECT_FALSE(testing::can_connect(port));
    EXPECT_THAT(open_feed(project / "dist", FeedLocal{"missing"}, quick()),
                FailsWith("Ordner fehlt: " + (project / "missing").string() + ": " + testing::os_text(testing::OsFailure::NotFound)));
}

TEST(OpenFeed, LocalFeedAnswersPastOtherLocalClientsAndStopsAtOnce) {
    testing::TempDir project;
    fs::create_directories(project / "dist");
    testing::write_file(project / "feed" / "manifest.json", "{\"local\":true}");
    auto opened = open_feed(project / "dist", FeedLocal{"feed"}, quick());
    ASSERT_THAT(opened, IsOk());
    std::optional<FeedTransport> transport = std::move(opened).value();
    const uint16_t port = transport->local_server()->port();
    // Connected before the launcher asks: idle ones, and ones that stop inside their head.
    std::vector<std::unique_ptr<testing::IdleConnection>> others;
    for (int i = 0; i < 50; ++i) others.push_back(std::make_unique<testing::IdleConnection>(port));
    for (const char* part : {"G", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
        others.push_back(std::make_unique<testing::IdleConnection>(port));
        EXPECT_TRUE(others.back()->send(part));
    }
    // Generous bounds: the faults they catch take the request's whole 15 s, or seconds to stop.
    const auto asked = std::chrono::steady_clock::now();
    const Outcome got = fetch_all(*transport, "manifest.json", 4096, Exact::No);
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, "{\"local\":true}");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const auto stopping = std::chrono::steady_clock::now();
    transport.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    for (const auto& other : others) EXPECT_TRUE(other->closed_within(1000));
}

}  // namespace
}  // namespace kbo
