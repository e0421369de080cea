#pragma once
// Strict Ed25519 (RFC 8032) verification and the verification key of an installation.
//
// Decisions are libsodium's crypto_sign_verify_detached, which refuses S >= L, a
// small-order or non-canonical R, and a small-order or non-canonical public key.
// OpenSSL's Ed25519 is never used: it accepts forgeries under a small-order key.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace kbo {

constexpr std::string_view k_public_key_invalid = "Ungültiger öffentlicher Schlüssel.";

// The verifier's own causes (English, as the log shows them below the German message).
constexpr std::string_view k_ed25519_key_not_hex = "public key is not 64 lower-case hex digits";
constexpr std::string_view k_ed25519_key_not_a_point = "public key is not a valid Ed25519 point encoding";
constexpr std::string_view k_ed25519_signature_length = "signature is {} bytes, expected 64";
constexpr std::string_view k_ed25519_s_not_canonical = "signature scalar S is not below the group order";
constexpr std::string_view k_ed25519_r_small_order = "signature point R is of small order";
constexpr std::string_view k_ed25519_mismatch = "signature does not match the message and public key";
constexpr std::string_view k_ed25519_unavailable = "libsodium could not be initialised";

constexpr size_t k_public_key_bytes = 32;
constexpr size_t k_public_key_hex_digits = 64;
constexpr size_t k_signature_bytes = 64;

// An Ed25519 public key that decodes to a curve point of more than small order.
class VerifyingKey {
public:
    // Decodes 64 lower-case hex digits, then the point. Text of another form fails with
    // k_ed25519_key_not_hex, bytes that encode no point (or not canonically) with
    // k_ed25519_key_not_a_point, a point of small order with "Ungültiger öffentlicher
    // Schlüssel.".
    static Result<VerifyingKey> from_hex(std::string_view hex);
    // The same checks on the 32 encoded bytes.
    static Result<VerifyingKey> from_bytes(std::span<const unsigned char, k_public_key_bytes> bytes);

    const std::array<unsigned char, k_public_key_bytes>& bytes() const { return m_bytes; }
    bool operator==(const VerifyingKey&) const = default;

private:
    explicit VerifyingKey(std::span<const unsigned char, k_public_key_bytes> bytes);
    std::array<unsigned char, k_public_key_bytes> m_bytes{};
};

// Verifies a raw 64-byte signature over `message` in the strict form. Fails with the
// verifier's own cause: the length, S not below the group order, R of small order, or
// no match (which covers every other refusal, including a refused key).
Status verify_ed25519(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                      std::span<const unsigned char, k_public_key_bytes> public_key);
Status verify_ed25519(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                      const VerifyingKey& key);

}  // namespace kbo
