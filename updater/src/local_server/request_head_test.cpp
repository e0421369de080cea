#include "local_server/request_head.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kbo {
namespace {

using Progress = RequestHead::Progress;

TEST(ScanRequestHead, FindsTheRequestLineAndTheEndOfTheHead) {
    struct Case {
        std::string bytes;
        Progress progress;
        bool http1;
        std::string method;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"", Progress::none, false, "", ""},
        {"GET /a HTTP/1.1", Progress::none, false, "", ""},
        {"\r\n\r\n\n", Progress::none, false, "", ""},
        {"GET /a HTTP/1.1\r\n", Progress::line, true, "GET", "/a"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", Progress::line, true, "GET", "/a"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r", Progress::line, true, "GET", "/a"},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", Progress::whole, true, "GET", "/a"},
        {"GET /a HTTP/1.0\r\n\r\nbody", Progress::whole, true, "GET", "/a"},
        {"GET /a HTTP/1.1\n\n", Progress::whole, true, "GET", "/a"},
        {"\r\n\nGET /a#b?c HTTP/1.9\r\n\r\n", Progress::whole, true, "GET", "/a#b?c"},
        {"get %2F HTTP/1.1\r\n\r\n", Progress::whole, true, "get", "%2F"},
        // Any other request line is whole by itself: nothing of HTTP/1.x follows it.
        {"GET /a\r\n", Progress::whole, false, "", ""},
        {"GET /a HTTP/2.0\r\n", Progress::whole, false, "", ""},
        {"GET /a HTTP/1.10\r\n", Progress::whole, false, "", ""},
        {"GET /a HTTP/1.\r\n", Progress::whole, false, "", ""},
        {"GET /a http/1.1\r\n", Progress::whole, false, "", ""},
        {"GET /a HTTP/1.1 \r\n", Progress::whole, false, "", ""},
        {"GET  /a HTTP/1.1\r\n", Progress::whole, false, "", ""},
        {" GET /a HTTP/1.1\r\n", Progress::whole, false, "", ""},
        {"GET /a b HTTP/1.1\r\n", Progress::whole, false, "", ""},
        {"GET\t/a\tHTTP/1.1\r\n", Progress::whole, false, "", ""},
        {std::string("\x16\x03\x01\n", 4), Progress::whole, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const RequestHead head = scan_request_head(c.bytes);
        EXPECT_EQ(head.progress, c.progress);
        EXPECT_EQ(head.http1, c.http1);
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.target, c.target);
    }
}

}  // namespace
}  // namespace kbo
