// Fuzz target for response heads as the HTTP client hands them over, line by line: no
// input crashes, and an accepted head keeps every promise of check_response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "transport/response_head.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the bound and whether it is exact.
    uint64_t bound = 64;
    kbo::Exact exact = kbo::Exact::No;
    if (!text.empty()) {
        bound = static_cast<uint8_t>(text.front());
        exact = (bound & 1) ? kbo::Exact::Yes : kbo::Exact::No;
        text.remove_prefix(1);
    }
    kbo::ResponseHeadReader reader;
    auto progress = kbo::ResponseHeadReader::Progress::More;
    while (!text.empty() && progress == kbo::ResponseHeadReader::Progress::More) {
        const size_t end = text.find('\n');
        const size_t n = end == std::string_view::npos ? text.size() : end + 1;
        progress = reader.add_line(text.substr(0, n));
        text.remove_prefix(n);
    }
    if (progress != kbo::ResponseHeadReader::Progress::Complete) return 0;
    const kbo::ResponseHead& head = reader.head();
    auto checked = kbo::check_response(head, bound, exact);
    if (!checked.ok()) return 0;
    require(head.status == 200);
    for (const auto& coding : head.content_encodings) require(kbo::ascii_iequals(coding, "identity"));
    require(head.content_lengths.size() <= 1);
    if (checked->has_value()) {
        require(head.content_lengths.size() == 1 && !head.has_transfer_encoding);
        require(**checked <= bound);
        if (exact == kbo::Exact::Yes) require(**checked == bound);
    } else {
        require(head.content_lengths.empty());
    }
    return 0;
}
