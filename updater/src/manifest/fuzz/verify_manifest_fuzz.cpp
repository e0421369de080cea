// Fuzz target: verify_manifest. The first byte chooses whether the target signs the
// manifest itself (odd) or uses the 64 bytes after it as the signature; the rest is
// the manifest. Signed input must be accepted exactly when it parses and validates.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest/manifest.h"
#include "manifest/release.h"
#include "manifest/signature.h"

namespace {

struct Keys {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    Keys() {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x4b);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Keys keys;
    static const kbo::VerifyingKey key = kbo::VerifyingKey::from_bytes(keys.pk).value();
    if (size < 1) return 0;
    const bool self_signed = (data[0] & 1) != 0;
    const size_t signature_size = std::min<size_t>(size - 1, kbo::k_signature_bytes);
    std::string signature(reinterpret_cast<const char*>(data + 1), signature_size);
    std::string manifest(reinterpret_cast<const char*>(data + 1 + signature_size), size - 1 - signature_size);
    if (self_signed) {
        signature.assign(kbo::k_signature_bytes, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), keys.sk.data());
    }
    const std::string copy = manifest;
    const auto verified = kbo::verify_manifest(std::move(manifest), std::move(signature), key, "stable");
    if (!self_signed) return 0;
    const auto parsed = kbo::parse_manifest(copy);
    const bool expected = parsed.ok() && kbo::validate_manifest(*parsed, "stable").ok();
    if (verified.ok() != expected) std::abort();
    if (verified.ok() && (verified->manifest_bytes() != copy || verified->id.sha256 != kbo::sha256_hex(copy))) std::abort();
    return 0;
}
