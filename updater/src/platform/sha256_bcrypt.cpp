#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <limits>

namespace kbo::platform {

namespace {

// One provider for the whole process, opened on first use; BCrypt providers may be
// shared between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) handle = nullptr;
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

namespace {

// Without a working hash provider nothing can be verified; guessing a result would be
// worse than stopping.
BCRYPT_HASH_HANDLE create_hash() {
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (provider == nullptr || ::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
    return hash;
}

}  // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) { m_state->hash = create_hash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const size_t chunk = std::min<size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
        // BCryptHashData takes a non-const pointer but only reads from it.
        if (::BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(chunk), 0) < 0)
            std::abort();
        bytes = bytes.subspan(chunk);
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    if (::BCryptFinishHash(m_state->hash, out.data(), static_cast<ULONG>(out.size()), 0) < 0) std::abort();
    return out;
}

void Sha256::reset() {
    // A finished hash object cannot take more data; a new one on the shared provider is
    // cheap (no provider is opened again).
    const BCRYPT_HASH_HANDLE hash = create_hash();
    ::BCryptDestroyHash(m_state->hash);
    m_state->hash = hash;
}

}  // namespace kbo::platform
