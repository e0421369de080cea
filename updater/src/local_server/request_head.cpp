#include "local_server/request_head.h"

namespace kbo {

namespace {

constexpr std::string_view k_http1_version = "HTTP/1.";

// The line starting at `from` without its line end; npos as `next` when no line feed follows.
struct Line {
    std::string_view text;
    size_t next = std::string_view::npos;
};

Line line_at(std::string_view bytes, size_t from) {
    const size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos) return {};
    std::string_view text = bytes.substr(from, lf - from);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return {text, lf + 1};
}

bool is_http1_version(std::string_view version) {
    return version.size() == k_http1_version.size() + 1 && version.substr(0, k_http1_version.size()) == k_http1_version &&
           version.back() >= '0' && version.back() <= '9';
}

}  // namespace

RequestHead scan_request_head(std::string_view received) {
    RequestHead head;
    size_t from = 0;
    Line line = line_at(received, from);
    while (line.next != std::string_view::npos && line.text.empty()) {
        from = line.next;
        line = line_at(received, from);
    }
    if (line.next == std::string_view::npos) return head;

    // Exactly two single spaces: a third one, or two in a row, leave an empty or a
    // space-holding part, which is no HTTP/1.x request line.
    const std::string_view text = line.text;
    const size_t first = text.find(' ');
    const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    head.progress = RequestHead::Progress::whole;
    if (second == std::string_view::npos || first == 0 || second == first + 1 ||
        !is_http1_version(text.substr(second + 1))) {
        return head;
    }
    head.http1 = true;
    head.method = text.substr(0, first);
    head.target = text.substr(first + 1, second - first - 1);

    for (Line field = line_at(received, line.next); field.next != std::string_view::npos;
         field = line_at(received, field.next)) {
        if (field.text.empty()) return head;
    }
    head.progress = RequestHead::Progress::line;
    return head;
}

}  // namespace kbo
