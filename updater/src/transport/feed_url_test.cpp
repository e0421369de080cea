#include "transport/feed_url.h"

#include <string>

#include "testing/testing.h"

namespace kbo {
namespace {

TEST(FeedUrl, AcceptedAddressesAreNormalised) {
    struct Case {
        std::string_view text;
        std::string_view href;
        HostKind host;
    };
    const Case cases[] = {
        {"http://localhost:8080/feed", "http://127.0.0.1:8080/feed/", HostKind::ipv4},
        {"HTTP://LOCALHOST:8080/feed", "http://127.0.0.1:8080/feed/", HostKind::ipv4},
        {"http://localhost", "http://127.0.0.1/", HostKind::ipv4},
        {"http://127.1/", "http://127.0.0.1/", HostKind::ipv4},
        {"http://0x7f000001/a", "http://127.0.0.1/a/", HostKind::ipv4},
        {"http://127.255.255.255/x", "http://127.255.255.255/x/", HostKind::ipv4},
        {"http://[::1]:9000/feed/", "http://[::1]:9000/feed/", HostKind::ipv6},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", HostKind::ipv6},
        {"https://updates.example.com", "https://updates.example.com/", HostKind::domain},
        {"https://updates.example.com:8443/a/b", "https://updates.example.com:8443/a/b/", HostKind::domain},
        {"https://updates.example.com/feed/", "https://updates.example.com/feed/", HostKind::domain},
        {"https://10.0.0.1/feed", "https://10.0.0.1/feed/", HostKind::ipv4},
        {"https://feed.test/a%2Fb", "https://feed.test/a%2Fb/", HostKind::domain},
        {"https://feed.test/a/../b/./c", "https://feed.test/b/c/", HostKind::domain},
        {"https://feed.test:443/", "https://feed.test/", HostKind::domain},
        {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/", HostKind::domain},
        {"http://\xE2\x91\xA0\xE2\x91\xA1\xE2\x91\xA6.0.0.1:8080/feed", "http://127.0.0.1:8080/feed/", HostKind::ipv4},
        // U+1E9E CAPITAL SHARP S is the capital of U+00DF, not "ss": another name entirely.
        {"https://FA\xE1\xBA\x9E.de/", "https://xn--fa-hia.de/", HostKind::domain},
        {"https://\xE2\x98\x83.example/", "https://xn--n3h.example/", HostKind::domain},
        // Punycode labels are decoded and checked, and come back lower-cased.
        {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/", HostKind::domain},
        {"https://feed.xn--n3h.example/", "https://feed.xn--n3h.example/", HostKind::domain},
        // Only ASCII whitespace is refused before parsing; other characters go on.
        {"https://feed.test/a\x01" "b", "https://feed.test/a%01b/", HostKind::domain},
        {"https://feed.test/\xC2\xA0", "https://feed.test/%C2%A0/", HostKind::domain},
        {"https://feed.test/a\x0B" "b", "https://feed.test/a%0Bb/", HostKind::domain},  // vertical tab
        {"\x01https://feed.test/", "https://feed.test/", HostKind::domain},  // the parser trims C0 controls
    };
    for (const auto& c : cases) {
        auto url = parse_feed_url(c.text);
        ASSERT_THAT(url, IsOk()) << c.text;
        EXPECT_EQ(url->href(), c.href) << c.text;
        EXPECT_EQ(url->host_kind(), c.host) << c.text;
        EXPECT_EQ(url->pathname().back(), '/') << c.text;
    }
}

TEST(FeedUrl, RefusedAddressesNameTheRule) {
    const std::string invalid(k_invalid_feed_url);
    const std::string insecure(k_feed_not_secure);
    struct Case {
        std::string_view text;
        std::string message;
    };
    const Case cases[] = {
        {" https://feed.test/", invalid},
        {"https://feed.test/ ", invalid},
        {"https://feed.test/\tfeed", invalid},
        {"https://feed.test/feed\n", invalid},
        {"https://feed.test/\ffeed", invalid},
        {"https://feed.test/\rfeed", invalid},
        {"https:\\\\feed.test\\feed", invalid},
        {"https://feed.test/a\\b", invalid},
        {"https://user@feed.test/", invalid},
        {"https://:secret@feed.test/", invalid},
        {"https://feed.test/?", invalid},
        {"https://feed.test/?a=b", invalid},
        {"https://feed.test/#", invalid},
        {"https://feed.test/#top", invalid},
        {"file:///srv/feed", invalid},  // no host: tested before the scheme
        {"mailto:feed@example.com", invalid},
        {"feed/", invalid + ": relative URL without a base"},
        {"http://999.1.1.1/", invalid + ": invalid IPv4 address"},
        {"https://[::1/", invalid + ": unclosed IPv6 address"},
        {"https://feed.test:99999/", invalid + ": port out of range"},
        // Host names the international rules refuse: a joiner out of context, mixed
        // directions, Punycode that does not decode, a character no name may hold.
        {"https://a\xE2\x80\x8D" "b.example/", invalid + ": invalid international domain name"},
        {"https://\xD9\x8A" "a.example/", invalid + ": invalid international domain name"},
        {"https://xn--a.\xC3\x9F/", invalid + ": invalid international domain name"},
        {"https://\xEF\xBF\xBD.example/", invalid + ": invalid international domain name"},
        // An ASCII host is taken as it stands only without Punycode labels: these
        // decode to U+0080, to nothing, to U+FFFD and to a lone joiner.
        {"https://xn--a.example/", invalid + ": invalid international domain name"},
        {"https://xn--.example/", invalid + ": invalid international domain name"},
        {"https://feed.XN--ZN7C.com/", invalid + ": invalid international domain name"},
        {"https://xn--1ug.example/", invalid + ": invalid international domain name"},
        {"http://\xE2\x91\xA0\xE2\x93\xAA.0.0.1/", insecure},  // 10.0.0.1 in circled digits
        {"http://10.0.0.1/", insecure},
        {"http://128.0.0.1/", insecure},
        {"http://example.com/", insecure},
        {"http://localhost./", insecure},
        {"http://localhost.localdomain/", insecure},
        {"http://[::ffff:127.0.0.1]/", insecure},
        {"http://[::2]/", insecure},
        {"ftp://feed.test/", insecure},
        {"ws://127.0.0.1/", insecure},
        {"wss://feed.test/", insecure},
        {"file://feed.test/srv", insecure},
        {"sc://feed.test/", insecure},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(parse_feed_url(c.text), FailsWith(c.message)) << c.text;
    }
}

}  // namespace
}  // namespace kbo
