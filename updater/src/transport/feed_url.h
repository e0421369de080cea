#pragma once
// Feed addresses: the one operation that turns the text of a feed address into
// the base address every feed request is resolved against.

#include <string_view>

#include "common/error.h"
#include "transport/url.h"

namespace kbo {

constexpr std::string_view k_invalid_feed_url = "Ungültige Updateadresse.";
constexpr std::string_view k_feed_not_secure =
    "Updates sind nur per HTTPS oder über die lokale Loopback-Adresse erlaubt.";

// Validates and normalises a feed address: HTTPS to any host, or plain HTTP to
// 127.0.0.0/8, ::1 or "localhost" (which becomes 127.0.0.1); no user, password,
// query or fragment; the path ends with "/". Fails with k_invalid_feed_url (with
// the URL parser's cause when the text is no URL) or k_feed_not_secure.
Result<Url> parse_feed_url(std::string_view text);

}  // namespace kbo
