#pragma once
// The root certificates that feed servers are verified against.

#include <memory>
#include <string>
#include <string_view>

namespace kbo {

// A set of trusted root certificates in PEM form. The operating system's own store is
// never consulted: a transport trusts exactly the set it is given.
class TrustAnchors {
public:
    // The built-in set of public web roots, embedded at build time from the
    // ca-certificates bundle of the build machine.
    static TrustAnchors built_in();
    // A set given as PEM text (tests pass their own root here).
    static TrustAnchors from_pem(std::string pem);

    std::string_view pem() const { return m_pem; }

private:
    explicit TrustAnchors(std::string_view pem, std::shared_ptr<const std::string> owned = nullptr)
        : m_owned(std::move(owned)), m_pem(pem) {}
    std::shared_ptr<const std::string> m_owned;
    std::string_view m_pem;
};

}  // namespace kbo
