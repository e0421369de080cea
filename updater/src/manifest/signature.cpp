#include "manifest/signature.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "common/text.h"

namespace kbo {

namespace {

using Point = std::array<unsigned char, crypto_core_ed25519_BYTES>;

// The encoding of the neutral element (0, 1).
constexpr Point k_neutral = {1};

Status init_sodium() {
    // sodium_init is idempotent and thread-safe; the first call picks the
    // implementations, every later one only reports success.
    static const int rc = sodium_init();
    if (rc < 0) return Error::msg(k_ed25519_unavailable);
    return ok();
}

enum class PointClass { NotAPoint, NonCanonical, SmallOrder, Usable };

// libsodium offers no direct small-order test, and crypto_core_ed25519_is_valid_point
// refuses small order, non-canonical encodings and points outside the prime-order
// subgroup alike. crypto_core_ed25519_add, however, accepts any encoding that decodes
// to a curve point (small order included) and fails only for the rest, and always
// writes the canonical encoding. So: a failing add means "no point"; [8]P equal to
// the neutral element means small order; P + 0 encoding differently from the input
// means a non-canonical encoding. Small order is tested before canonicity because
// the non-canonical encodings of 0 and 1 are small-order points as well, which is
// how the verifier itself sees them.
PointClass classify_point(std::span<const unsigned char, crypto_core_ed25519_BYTES> p) {
    Point twice{};
    if (crypto_core_ed25519_add(twice.data(), p.data(), p.data()) != 0) return PointClass::NotAPoint;
    Point four{};
    Point eight{};
    if (crypto_core_ed25519_add(four.data(), twice.data(), twice.data()) != 0 ||
        crypto_core_ed25519_add(eight.data(), four.data(), four.data()) != 0)
        return PointClass::NotAPoint;
    if (eight == k_neutral) return PointClass::SmallOrder;
    Point same{};
    if (crypto_core_ed25519_add(same.data(), p.data(), k_neutral.data()) != 0) return PointClass::NotAPoint;
    if (!std::equal(same.begin(), same.end(), p.begin())) return PointClass::NonCanonical;
    return PointClass::Usable;
}

// Whether the 32-byte little-endian scalar is below the group order L: reducing it
// modulo L leaves it unchanged exactly then.
bool is_canonical_scalar(std::span<const unsigned char, 32> s) {
    unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::copy(s.begin(), s.end(), wide);
    unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    return std::equal(s.begin(), s.end(), reduced);
}

}  // namespace

VerifyingKey::VerifyingKey(std::span<const unsigned char, k_public_key_bytes> bytes) {
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin());
}

Result<VerifyingKey> VerifyingKey::from_hex(std::string_view hex) {
    if (!is_lower_hex(hex, k_public_key_hex_digits)) return Error::msg(k_ed25519_key_not_hex);
    const auto decoded = hex_decode(hex);
    if (!decoded || decoded->size() != k_public_key_bytes) return Error::msg(k_ed25519_key_not_hex);
    return from_bytes(std::span<const unsigned char, k_public_key_bytes>(decoded->data(), k_public_key_bytes));
}

Result<VerifyingKey> VerifyingKey::from_bytes(std::span<const unsigned char, k_public_key_bytes> bytes) {
    KBO_TRY(init_sodium());
    switch (classify_point(bytes)) {
        case PointClass::NotAPoint:
        case PointClass::NonCanonical:
            return Error::msg(k_ed25519_key_not_a_point);
        case PointClass::SmallOrder:
            return Error::msg(k_public_key_invalid);
        case PointClass::Usable:
            break;
    }
    return VerifyingKey(bytes);
}

Status verify_ed25519(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                      std::span<const unsigned char, k_public_key_bytes> public_key) {
    if (signature.size() != k_signature_bytes)
        return Error::msg(k_ed25519_signature_length, {std::to_string(signature.size())});
    KBO_TRY(init_sodium());
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0) return ok();

    // The refusal is libsodium's alone; these tests only name the likeliest reason.
    if (!is_canonical_scalar(signature.subspan<32, 32>())) return Error::msg(k_ed25519_s_not_canonical);
    if (classify_point(signature.subspan<0, 32>()) == PointClass::SmallOrder)
        return Error::msg(k_ed25519_r_small_order);
    return Error::msg(k_ed25519_mismatch);
}

Status verify_ed25519(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                      const VerifyingKey& key) {
    return verify_ed25519(message, signature, std::span<const unsigned char, k_public_key_bytes>(key.bytes()));
}

}  // namespace kbo
