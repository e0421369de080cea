#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kbo::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->ctx = EVP_MD_CTX_new();
    // A failing digest context means the crypto library itself is broken; hashing
    // cannot go on without it and guessing a result would be worse.
    if (m_state->ctx == nullptr || EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_state->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
}

void Sha256::reset() {
    // The context keeps its digest implementation: a new init costs no fetch or allocation.
    if (EVP_DigestInit_ex(m_state->ctx, nullptr, nullptr) != 1) std::abort();
}

}  // namespace kbo::platform
