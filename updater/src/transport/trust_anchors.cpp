#include "transport/trust_anchors.h"

#include <cstddef>

namespace kbo {

namespace builtin {
// Defined in the source generated from the ca-certificates bundle.
extern const unsigned char k_web_roots_pem[];
extern const std::size_t k_web_roots_pem_size;
}  // namespace builtin

TrustAnchors TrustAnchors::built_in() {
    return TrustAnchors(std::string_view(reinterpret_cast<const char*>(builtin::k_web_roots_pem),
                                         builtin::k_web_roots_pem_size));
}

TrustAnchors TrustAnchors::from_pem(std::string pem) {
    auto owned = std::make_shared<const std::string>(std::move(pem));
    const std::string_view view(*owned);
    return TrustAnchors(view, std::move(owned));
}

}  // namespace kbo
