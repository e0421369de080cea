#include "transport/response_head.h"

#include "testing/testing.h"

namespace kbo {
namespace {

ResponseHead head_of(const std::vector<std::string>& lines) {
    ResponseHeadReader reader;
    for (const auto& line : lines) {
        const auto progress = reader.add_line(line + "\r\n");
        EXPECT_NE(progress, ResponseHeadReader::Progress::Malformed) << line;
    }
    return reader.head();
}

TEST(ParseContentLength, AcceptsOnlyPlainDecimals) {
    struct Case {
        std::string value;
        std::optional<uint64_t> length;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"64", 64, ""},
        {"+64", 64, ""},
        {"0064", 64, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"18446744073709551616", {}, "number too large"},
        {"99999999999999999999", {}, "number too large"},
        {"", {}, "no digits"},
        {"+", {}, "no digits"},
        {"++64", {}, "invalid digit"},
        {"-1", {}, "invalid digit"},
        {"-0", {}, "invalid digit"},
        {"0x40", {}, "invalid digit"},
        {"6 4", {}, "invalid digit"},
        {"64,64", {}, "invalid digit"},
        {"1e3", {}, "invalid digit"},
        {"\xd9\xa4", {}, "invalid digit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.length) {
            auto parsed = parse_content_length(c.value);
            ASSERT_THAT(parsed, IsOk());
            EXPECT_EQ(*parsed, *c.length);
        } else {
            EXPECT_THAT(parse_content_length(c.value), FailsWith(c.error));
        }
    }
}

TEST(ResponseHeadReader, KeepsTheFinalHeadAndItsValues) {
    ResponseHeadReader reader;
    using P = ResponseHeadReader::Progress;
    EXPECT_EQ(reader.add_line("HTTP/1.1 100 Continue\r\n"), P::More);
    EXPECT_EQ(reader.add_line("Content-Length: 9\r\n"), P::More);
    EXPECT_EQ(reader.add_line("\r\n"), P::More);
    EXPECT_EQ(reader.add_line("HTTP/1.1 200 OK\r\n"), P::More);
    EXPECT_EQ(reader.add_line("content-encoding:  identity \t\r\n"), P::More);
    EXPECT_EQ(reader.add_line("CONTENT-LENGTH:+5\r\n"), P::More);
    EXPECT_EQ(reader.add_line("X-Content-Length: 7\r\n"), P::More);
    EXPECT_EQ(reader.add_line("Transfer-encoding: chunked\r\n"), P::More);
    EXPECT_EQ(reader.add_line("\r\n"), P::Complete);
    EXPECT_EQ(reader.add_line("Content-Length: 3\r\n"), P::Complete);  // a trailer
    const ResponseHead& head = reader.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_encodings, std::vector<std::string>{"identity"});
    EXPECT_EQ(head.content_lengths, std::vector<std::string>{"+5"});
    EXPECT_TRUE(head.has_transfer_encoding);
}

TEST(ResponseHeadReader, RefusesMalformedLines) {
    struct Case {
        std::vector<std::string> lines;  // the last one is the malformed line
    };
    const std::vector<Case> cases = {
        {{"garbage"}},
        {{"HTTP/1.1"}},
        {{"HTTP/1.1 20"}},
        {{"HTTP/1.1 2x0 OK"}},
        {{"HTTP/1.1 2000"}},
        {{"HTTP/1.1 000 Zero"}},
        {{"ICY 200 OK"}},
        {{"HTTP/1.1 200 OK", "No colon here"}},
        {{"HTTP/1.1 200 OK", "Content-Length: 5", " 5"}},
        {{"HTTP/1.1 200 OK", "Content-Encoding: identity", "\tgzip"}},
        {{"HTTP/1.1 100 Continue", "", "not a status line"}},
        {{"HTTP/1.1 200 OK", "Content-Length : 2"}},
        {{"HTTP/1.1 200 OK", "Content-Length\t: 2"}},
        {{"HTTP/1.1 200 OK", "Content Length: 2"}},
        {{"HTTP/1.1 103 Early Hints", "Link : </a>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        ResponseHeadReader reader;
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) {
            ASSERT_EQ(reader.add_line(c.lines[i] + "\r\n"), ResponseHeadReader::Progress::More);
        }
        EXPECT_EQ(reader.add_line(c.lines.back() + "\r\n"), ResponseHeadReader::Progress::Malformed);
    }
}

TEST(ResponseHeadReader, OnlyContinueAndEarlyHintsAreInterim) {
    struct Case {
        int status;
        bool interim;
    };
    const std::vector<Case> cases = {
        {100, true}, {103, true}, {101, false}, {102, false}, {104, false}, {150, false}, {199, false}, {200, false},
    };
    using P = ResponseHeadReader::Progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ResponseHeadReader reader;
        ASSERT_EQ(reader.add_line("HTTP/1.1 " + std::to_string(c.status) + " Something\r\n"), P::More);
        EXPECT_EQ(reader.add_line("\r\n"), c.interim ? P::More : P::Complete);
        EXPECT_EQ(reader.head().status, c.status);
        if (c.interim) {
            // The next head replaces the interim one.
            EXPECT_EQ(reader.add_line("HTTP/1.1 200 OK\r\n"), P::More);
            EXPECT_EQ(reader.add_line("\r\n"), P::Complete);
            EXPECT_EQ(reader.head().status, 200);
        }
    }
}

TEST(CheckResponse, AppliesTheRulesInOrder) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        uint64_t bound;
        Exact exact;
        std::optional<uint64_t> length;  // on success
        std::string error;               // empty: success
    };
    const std::string size_invalid(k_invalid_http_size);
    const std::vector<Case> cases = {
        {"plain", {"HTTP/1.1 200 OK", "Content-Length: 64"}, 64, Exact::Yes, 64, ""},
        {"no length", {"HTTP/1.1 200 OK"}, 64, Exact::Yes, {}, ""},
        {"chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, 64, Exact::Yes, {}, ""},
        {"404 before everything", {"HTTP/1.1 404 Not Found", "Content-Encoding: gzip", "Content-Length: x"}, 64, Exact::No, {}, "Updateabruf fehlgeschlagen (HTTP 404)."},
        {"503", {"HTTP/1.1 503 Busy"}, 64, Exact::No, {}, "Updateabruf fehlgeschlagen (HTTP 503)."},
        {"400", {"HTTP/1.1 400 Bad"}, 64, Exact::No, {}, "Updateabruf fehlgeschlagen (HTTP 400)."},
        {"999", {"HTTP/1.1 999 Odd"}, 64, Exact::No, {}, "Updateabruf fehlgeschlagen (HTTP 999)."},
        {"399", {"HTTP/1.1 399 Odd"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"302 before coding", {"HTTP/1.1 302 Found", "Location: /x", "Content-Encoding: gzip"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"204", {"HTTP/1.1 204 No Content"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"101", {"HTTP/1.1 101 Switching Protocols", "Upgrade: h2c"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"102", {"HTTP/1.1 102 Processing", "Content-Length: 3"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"199", {"HTTP/1.1 199 Odd"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"200 after 103", {"HTTP/1.1 103 Early Hints", "Link: </a>", "", "HTTP/1.1 200 OK", "Content-Length: 3"}, 64, Exact::No, 3, ""},
        {"201", {"HTTP/1.1 201 Created"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"304", {"HTTP/1.1 304 Not Modified"}, 64, Exact::No, {}, std::string(k_unexpected_http_response)},
        {"gzip before lengths", {"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Length: 1", "Content-Length: 2"}, 64, Exact::No, {}, std::string(k_compressed_http_response)},
        {"identity in capitals", {"HTTP/1.1 200 OK", "Content-Encoding: IDENTITY", "Content-Length: 3"}, 64, Exact::No, 3, ""},
        {"identity twice", {"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Encoding: Identity"}, 64, Exact::No, {}, ""},
        {"identity and gzip", {"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Encoding: gzip"}, 64, Exact::No, {}, std::string(k_compressed_http_response)},
        {"coding list", {"HTTP/1.1 200 OK", "Content-Encoding: identity, gzip"}, 64, Exact::No, {}, std::string(k_compressed_http_response)},
        {"empty coding", {"HTTP/1.1 200 OK", "Content-Encoding:"}, 64, Exact::No, {}, std::string(k_compressed_http_response)},
        {"two equal lengths", {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 5"}, 64, Exact::No, {}, std::string(k_ambiguous_http_response)},
        {"two lengths, one bad", {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: x"}, 64, Exact::No, {}, std::string(k_ambiguous_http_response)},
        {"length and chunked", {"HTTP/1.1 200 OK", "Content-Length: 5", "Transfer-Encoding: chunked"}, 64, Exact::No, {}, std::string(k_ambiguous_http_response)},
        {"bad length with a coding", {"HTTP/1.1 200 OK", "Transfer-Encoding: identity", "Content-Length: -1"}, 64, Exact::No, {}, std::string(k_ambiguous_http_response)},
        {"+64", {"HTTP/1.1 200 OK", "Content-Length: +64"}, 64, Exact::Yes, 64, ""},
        {"-1", {"HTTP/1.1 200 OK", "Content-Length: -1"}, 64, Exact::No, {}, size_invalid + ": invalid digit"},
        {"0x40", {"HTTP/1.1 200 OK", "Content-Length: 0x40"}, 64, Exact::No, {}, size_invalid + ": invalid digit"},
        {"empty length", {"HTTP/1.1 200 OK", "Content-Length:"}, 64, Exact::No, {}, size_invalid + ": no digits"},
        {"huge length", {"HTTP/1.1 200 OK", "Content-Length: 18446744073709551616"}, UINT64_MAX, Exact::No, {}, size_invalid + ": number too large"},
        {"exact 63", {"HTTP/1.1 200 OK", "Content-Length: 63"}, 64, Exact::Yes, {}, std::string(k_unexpected_http_size)},
        {"exact 65", {"HTTP/1.1 200 OK", "Content-Length: 65"}, 64, Exact::Yes, {}, std::string(k_unexpected_http_size)},
        {"upper bound 63", {"HTTP/1.1 200 OK", "Content-Length: 63"}, 64, Exact::No, 63, ""},
        {"upper bound 64", {"HTTP/1.1 200 OK", "Content-Length: 64"}, 64, Exact::No, 64, ""},
        {"upper bound 65", {"HTTP/1.1 200 OK", "Content-Length: 65"}, 64, Exact::No, {}, std::string(k_unexpected_http_size)},
        {"largest length", {"HTTP/1.1 200 OK", "Content-Length: 18446744073709551615"}, UINT64_MAX, Exact::Yes, UINT64_MAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = c.lines;
        lines.push_back("");
        auto checked = check_response(head_of(lines), c.bound, c.exact);
        if (c.error.empty()) {
            ASSERT_THAT(checked, IsOk());
            EXPECT_EQ(*checked, c.length);
        } else {
            EXPECT_THAT(checked, FailsWith(c.error));
        }
    }
}

}  // namespace
}  // namespace kbo
