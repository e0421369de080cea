#pragma once
// How far the bytes received on a connection make up an HTTP/1.x request head.

#include <string_view>

namespace kbo {

struct RequestHead {
    enum class Progress {
        // No request line yet: no line feed after the leading empty lines.
        none,
        // The request line reads "method SP target SP HTTP/1.d"; the head has not ended yet.
        line,
        // The head is whole: an HTTP/1.x request line and its header lines up to the
        // empty line, or a request line of any other form (nothing of HTTP/1.x follows it).
        whole,
    };
    Progress progress = Progress::none;
    // Whether the request line has the HTTP/1.x form; false while none has been read.
    bool http1 = false;
    // The request line's method and target exactly as received, views into the bytes;
    // empty unless `http1`.
    std::string_view method;
    std::string_view target;
};

// Scans `received`, the bytes of one connection so far. Lines end with a line feed, a
// carriage return before it is dropped, and empty lines before the request line are
// skipped. The header lines are not interpreted.
RequestHead scan_request_head(std::string_view received);

}  // namespace kbo
