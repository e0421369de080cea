#pragma once
// Domain to ASCII for URL hosts: UTS 46 processing (non-transitional, no STD3
// rules, no hyphen or DNS length checks), Punycode for non-ASCII labels.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kbo::url_detail {

// The ASCII form of `domain` (valid UTF-8, already percent-decoded). An ASCII
// domain without a label that begins with "xn--" is only lower-cased; others go
// through UTS 46 ToASCII, which decodes and checks such labels. Fails with
// "invalid international domain name", "empty host", or "international domain
// names unavailable" when the UTS 46 data cannot be loaded.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace kbo::url_detail
