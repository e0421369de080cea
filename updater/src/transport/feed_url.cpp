#include "transport/feed_url.h"

#include <string>

namespace kbo {

namespace {

constexpr std::uint32_t k_loopback_ipv4 = 0x7F000001;  // 127.0.0.1

bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_loopback(const Url& url) {
    switch (url.host_kind()) {
    case HostKind::ipv4:
        return (*url.ipv4() >> 24) == 127;
    case HostKind::ipv6: {
        // Only ::1 itself; an IPv4-mapped ::ffff:127.x.y.z is a different address.
        const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
        return *url.ipv6() == loopback;
    }
    default:
        return false;
    }
}

}  // namespace

Result<Url> parse_feed_url(std::string_view text) {
    const Error invalid = Error::msg(k_invalid_feed_url);
    // The URL parser would drop these silently; a stored address holding them is
    // refused rather than read differently from how it looks.
    if (text.find('\\') != std::string_view::npos) return invalid;
    for (char c : text) {
        if (is_ascii_whitespace(c)) return invalid;
    }

    auto parsed = Url::parse(text);
    if (!parsed.ok()) return std::move(parsed).error().context(k_invalid_feed_url);
    Url url = std::move(parsed).value();

    const HostKind host = url.host_kind();
    if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment() ||
        host == HostKind::none || host == HostKind::empty) {
        return invalid;
    }

    if (url.scheme() == "http") {
        if (host == HostKind::domain && url.hostname() == "localhost") {
            url.set_ipv4_host(k_loopback_ipv4);
        } else if (!is_loopback(url)) {
            return Error::msg(k_feed_not_secure);
        }
    } else if (url.scheme() != "https") {
        return Error::msg(k_feed_not_secure);
    }

    const auto& segments = url.path_segments();
    if (segments.empty() || !segments.back().empty()) url.append_empty_path_segment();
    return url;
}

}  // namespace kbo
