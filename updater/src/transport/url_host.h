#pragma once
// The URL host parser: domains, IPv4 in its number forms, IPv6, opaque hosts.

#include <string_view>

#include "common/error.h"
#include "transport/url.h"

namespace kbo::url_detail {

// Whether the host belongs to a special URL (a domain or an IP address) or to a
// non-special one (an opaque host, or an IPv6 address in brackets).
enum class HostMode { special, opaque };

// Parses the host text between the authority's "@" and its port or path.
// `input` is not empty. Fails with a short English cause.
Result<Host> parse_host(std::string_view input, HostMode mode);

}  // namespace kbo::url_detail
