// Fuzz target for request heads as they arrive on a connection: no input crashes, the
// request line's parts hold no space, and a head grows only forward as bytes arrive
// (the server scans the bytes again after every read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_server/request_head.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const kbo::RequestHead full = kbo::scan_request_head(bytes);
    if (full.http1) {
        require(!full.method.empty() && !full.target.empty());
        require(full.method.find(' ') == std::string_view::npos && full.target.find(' ') == std::string_view::npos);
        require(full.method.data() >= bytes.data() && full.target.data() + full.target.size() <= bytes.data() + size);
    } else {
        require(full.method.empty() && full.target.empty());
    }
    for (size_t cut = 0; cut <= size; cut += 1 + size / 16) {
        const kbo::RequestHead part = kbo::scan_request_head(bytes.substr(0, cut));
        require(part.progress <= full.progress);
        if (part.progress == kbo::RequestHead::Progress::whole) {
            require(full.http1 == part.http1 && full.method == part.method && full.target == part.target);
        }
        if (part.progress != kbo::RequestHead::Progress::none) require(part.http1 == full.http1);
    }
    return 0;
}
