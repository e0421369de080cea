// Fuzz target for the URL parser and feed addresses: no input crashes or hangs
// either, and a parsed URL's href parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/feed_url.h"
#include "transport/url.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_round_trip(const kbo::Url& url) {
    const std::string href = url.href();
    auto again = kbo::Url::parse(href);
    require(again.ok());
    require(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto url = kbo::Url::parse(text);
    if (url.ok()) {
        check_round_trip(*url);
        // The same input as a reference against the URL it made, and the scheme setter.
        auto relative = kbo::Url::parse(text, &url.value());
        if (relative.ok()) check_round_trip(*relative);
        kbo::Url changed = url.value();
        (void)changed.set_protocol("wss");
        check_round_trip(changed);
    }

    static const auto base = kbo::Url::parse("https://example.test/dir/file?q#f");
    auto resolved = kbo::Url::parse(text, &base.value());
    if (resolved.ok()) check_round_trip(*resolved);

    auto feed = kbo::parse_feed_url(text);
    if (feed.ok()) {
        check_round_trip(*feed);
        require(feed->pathname().back() == '/');
    }
    return 0;
}
