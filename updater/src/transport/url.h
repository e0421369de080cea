#pragma once
// URLs as browsers parse them: the WHATWG URL Standard's parser, host parser,
// reference resolution, scheme setter and serialisation, behind a small value type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kbo {

// What kind of host a URL has. `none` means the URL has no host at all (as in
// "mailto:x"); `empty` is the empty host of "file:///x" or "sc:///x".
enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

// A parsed host: its kind and, for the IP kinds, the address; for domains and
// opaque hosts, the (already encoded) text.
struct Host {
    HostKind kind = HostKind::none;
    std::string text;                     // domain or opaque host; empty otherwise
    std::uint32_t ipv4 = 0;               // kind == ipv4
    std::array<std::uint16_t, 8> ipv6{};  // kind == ipv6, most significant piece first

    // The host as a URL writes it: dotted IPv4, bracketed and compressed IPv6, or the text.
    std::string serialize() const;
    bool operator==(const Host&) const = default;
};

// An absolute URL. Every value is the result of a successful parse; components are
// stored in their encoded form, so href() is always a valid input to parse().
class Url {
public:
    // Parses `input` (UTF-8; invalid sequences count as U+FFFD) as an absolute URL,
    // or as a reference resolved against `base`. Fails with a short English cause
    // ("relative URL without a base", "invalid IPv4 address", ...).
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The whole URL in its serialised form (the API's `href`).
    std::string href() const;

    // The scheme, lower-case, without ":" (e.g. "https").
    const std::string& scheme() const { return m_scheme; }
    // The scheme followed by ":" (the API's `protocol`).
    std::string protocol() const { return m_scheme + ":"; }
    // Whether the scheme is one of the special schemes (http, https, ws, wss, ftp, file).
    bool is_special() const;

    // Percent-encoded user name and password; empty when absent.
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }

    HostKind host_kind() const { return m_host.kind; }
    // The host itself, with its kind and addresses.
    const Host& host_value() const { return m_host; }
    // The serialised host, "" without one (the API's `hostname`).
    std::string hostname() const { return m_host.serialize(); }
    // The serialised host followed by ":port" when a port is set (the API's `host`).
    std::string host() const;
    // The IPv4 address of an IPv4 host, most significant octet first in the high bits.
    std::optional<std::uint32_t> ipv4() const;
    // The eight 16-bit pieces of an IPv6 host.
    std::optional<std::array<std::uint16_t, 8>> ipv6() const;

    // The port, absent when none is written or it is the scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The path in its serialised form (the API's `pathname`).
    std::string pathname() const;
    // Whether the URL has an opaque path ("mailto:x", "data:,x"): no segments.
    bool has_opaque_path() const { return m_opaque_path; }
    // The path segments of a non-opaque path; empty for an opaque one.
    const std::vector<std::string>& path_segments() const { return m_path; }

    // The query without "?", absent when there is no "?" (an empty query is "").
    const std::optional<std::string>& query() const { return m_query; }
    // The fragment without "#", absent when there is no "#".
    const std::optional<std::string>& fragment() const { return m_fragment; }
    // "?" + query, or "" when the query is absent or empty (the API's `search`).
    std::string search() const;
    // "#" + fragment, or "" when the fragment is absent or empty (the API's `hash`).
    std::string hash() const;

    // The API's protocol setter: takes `value` up to its first ":" as the new scheme,
    // under the setter's rules (no switch between special and non-special schemes,
    // no "file" with credentials or a port, ...). Returns whether the scheme changed.
    bool set_protocol(std::string_view value);

    // Replaces the host by an IPv4 address, keeping port and path. Only for URLs
    // that have a host (not for file URLs); returns false and changes nothing otherwise.
    bool set_ipv4_host(std::uint32_t address);

    // Appends one empty segment to a non-opaque path, so that it ends with "/".
    // Returns false and changes nothing for an opaque path.
    bool append_empty_path_segment();

private:
    friend class UrlParser;
    Url() = default;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    Host m_host;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::vector<std::string> m_path;  // segments of a non-opaque path
    std::string m_opaque;             // an opaque path, already encoded
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// Whether `scheme` is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

}  // namespace kbo
