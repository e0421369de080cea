// The parts of the URL interface that the conformance data does not reach: the
// scheme setter, host kinds and addresses, null versus empty query and fragment,
// the parser's failure causes and the two mutators.

#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "transport/url.h"

namespace kbo {
namespace {

Url parse_ok(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_THAT(url, IsOk()) << text;
    if (!url.ok()) return Url::parse("invalid:").value();
    return std::move(url).value();
}

TEST(Url, ProtocolSetterFollowsTheSetterRules) {
    struct Case {
        std::string_view url;
        std::string_view value;
        bool changed;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://h.test/game", "wss", true, "wss://h.test/game"},
        {"https://h.test:8443/game", "wss", true, "wss://h.test:8443/game"},
        {"http://h.test:443/", "wss", true, "wss://h.test/"},  // now the default port
        {"https://h.test/", "WSS", true, "wss://h.test/"},
        {"https://h.test/", "w\tss", true, "wss://h.test/"},
        {"https://h.test/", "wss:rest is ignored", true, "wss://h.test/"},
        {"file://h.test/x", "http", true, "http://h.test/x"},
        {"sc://h.test/", "other+x.y-z", true, "other+x.y-z://h.test/"},
        {"https://h.test/", "https", false, "https://h.test/"},
        {"https://h.test/", "sc", false, "https://h.test/"},       // special to non-special
        {"sc://h.test/", "https", false, "sc://h.test/"},         // non-special to special
        {"http://u@h.test/", "file", false, "http://u@h.test/"},  // credentials
        {"http://h.test:8080/", "file", false, "http://h.test:8080/"},
        {"file:///x", "http", false, "file:///x"},  // file with an empty host
        {"https://h.test/", "1ws", false, "https://h.test/"},
        {"https://h.test/", "w s", false, "https://h.test/"},
        {"https://h.test/", "", false, "https://h.test/"},
    };
    for (const auto& c : cases) {
        Url url = parse_ok(c.url);
        EXPECT_EQ(url.set_protocol(c.value), c.changed) << c.url << " <- " << c.value;
        EXPECT_EQ(url.href(), c.href) << c.url << " <- " << c.value;
    }
}

TEST(Url, HostKindsAndAddresses) {
    using Pieces = std::array<std::uint16_t, 8>;
    struct Case {
        std::string_view input;
        HostKind kind;
        std::string_view hostname;
        std::optional<std::uint32_t> ipv4;
        std::optional<Pieces> ipv6;
    };
    const Case cases[] = {
        {"http://127.1/", HostKind::ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://0x7f.0.0.0x1/", HostKind::ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://017700000001/", HostKind::ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://4294967295/", HostKind::ipv4, "255.255.255.255", 0xFFFFFFFF, std::nullopt},
        {"http://[::1]/", HostKind::ipv6, "[::1]", std::nullopt, Pieces{0, 0, 0, 0, 0, 0, 0, 1}},
        {"http://[::ffff:127.0.0.1]/", HostKind::ipv6, "[::ffff:7f00:1]", std::nullopt,
         Pieces{0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}},
        {"http://[1:0:0:2:0:0:0:3]/", HostKind::ipv6, "[1:0:0:2::3]", std::nullopt, Pieces{1, 0, 0, 2, 0, 0, 0, 3}},
        {"http://Example.COM/", HostKind::domain, "example.com", std::nullopt, std::nullopt},
        {"sc://Ex%41mple/", HostKind::opaque, "Ex%41mple", std::nullopt, std::nullopt},
        {"file:///x", HostKind::empty, "", std::nullopt, std::nullopt},
        {"file://localhost/x", HostKind::empty, "", std::nullopt, std::nullopt},
        {"mailto:someone", HostKind::none, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Url url = parse_ok(c.input);
        EXPECT_EQ(url.host_kind(), c.kind) << c.input;
        EXPECT_EQ(url.hostname(), c.hostname) << c.input;
        EXPECT_EQ(url.ipv4(), c.ipv4) << c.input;
        EXPECT_EQ(url.ipv6(), c.ipv6) << c.input;
    }
}

TEST(Url, QueryAndFragmentDistinguishAbsentFromEmpty) {
    struct Case {
        std::string_view input;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Case cases[] = {
        {"http://h.test/", std::nullopt, std::nullopt},
        {"http://h.test/?", "", std::nullopt},
        {"http://h.test/#", std::nullopt, ""},
        {"http://h.test/?#", "", ""},
        {"http://h.test/?a=b#c", "a=b", "c"},
    };
    for (const auto& c : cases) {
        const Url url = parse_ok(c.input);
        EXPECT_EQ(url.query(), c.query) << c.input;
        EXPECT_EQ(url.fragment(), c.fragment) << c.input;
        EXPECT_EQ(url.href(), c.input) << "the empty query and fragment marks survive serialisation";
    }
}

TEST(Url, FailuresNameTheirCause) {
    struct Case {
        std::string_view input;
        std::string_view cause;
    };
    const Case cases[] = {
        {"feed/", "relative URL without a base"},
        {"http://999.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://a b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://%ff/", "invalid domain character"},
        {"http://[::1/", "unclosed IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://h.test:65536/", "port out of range"},
        {"http://h.test:8x/", "invalid port"},
        {"http://", "missing host"},
        {"http://user@/", "missing host"},
        {"sc://a<b/", "invalid host character"},
        {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
        // "xn--xn---ooa" is Punycode for "xn--\xC3\xA4": a label may not begin with
        // "xn--" in its Unicode form, whatever the hyphen rules allow otherwise.
        {"http://\xC3\xBC.xn--xn---ooa/", "invalid international domain name"},
        {"http://xn--xn---ooa.\xC3\xBC/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(Url::parse(c.input), FailsWith(std::string(c.cause))) << c.input;
    }
}

TEST(Url, ReferencesResolveAgainstAFeedBase) {
    struct Case {
        std::string_view base;
        std::string_view reference;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://feed.test:8443/a/b/", "/game", "https://feed.test:8443/game"},
        {"https://feed.test/a/b/", "objects/0f1e", "https://feed.test/a/b/objects/0f1e"},
        {"https://feed.test/a/b/", "signatures/1.sig", "https://feed.test/a/b/signatures/1.sig"},
        {"http://127.0.0.1:4000/0123456789abcdef0123456789abcdef/", "manifest.json",
         "http://127.0.0.1:4000/0123456789abcdef0123456789abcdef/manifest.json"},
        {"https://feed.test/a/b", "c", "https://feed.test/a/c"},  // without the "/", the last segment goes
    };
    for (const auto& c : cases) {
        const Url base = parse_ok(c.base);
        auto joined = Url::parse(c.reference, &base);
        ASSERT_THAT(joined, IsOk()) << c.reference;
        EXPECT_EQ(joined->href(), c.href);
    }
}

TEST(Url, InvalidUtf8BecomesReplacementCharactersBeforeTabsAndNewlinesGo) {
    struct Case {
        std::string_view input;
        std::string_view href;
    };
    const Case cases[] = {
        {"http://h.test/\xC3\xA9", "http://h.test/%C3%A9"},
        {"http://h.test/\xC3", "http://h.test/%EF%BF%BD"},
        {"http://h.test/\xF0\x9F\x98", "http://h.test/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        // A tab or line break between the bytes of a sequence leaves both bytes broken:
        // they never join into the character they would make without it.
        {"http://h.test/\xC3\t\xA9", "http://h.test/%EF%BF%BD%EF%BF%BD"},
        {"http://h.test/\xC3\r\n\xA9?\xE2\n\x82\xAC", "http://h.test/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ok(c.input).href(), c.href) << c.href;
    }
}

TEST(Url, MutatorsKeepTheRestOfTheUrl) {
    Url url = parse_ok("http://localhost:8080/feed?q");
    EXPECT_TRUE(url.set_ipv4_host(0x7F000001));
    EXPECT_TRUE(url.append_empty_path_segment());
    EXPECT_EQ(url.href(), "http://127.0.0.1:8080/feed/?q");
    EXPECT_EQ(url.host_kind(), HostKind::ipv4);

    Url opaque = parse_ok("mailto:someone");
    EXPECT_FALSE(opaque.append_empty_path_segment());
    EXPECT_FALSE(opaque.set_ipv4_host(0x7F000001));
    EXPECT_EQ(opaque.href(), "mailto:someone");

    Url file = parse_ok("file:///x");
    EXPECT_FALSE(file.set_ipv4_host(0x7F000001));
    EXPECT_EQ(file.href(), "file:///x");
}

}  // namespace
}  // namespace kbo
