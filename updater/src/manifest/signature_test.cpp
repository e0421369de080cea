#include "manifest/signature.h"

#include <sodium.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using Bytes = std::vector<unsigned char>;
using Key32 = std::array<unsigned char, 32>;

Bytes bytes_of(std::string_view hex) {
    auto decoded = hex_decode(hex);
    EXPECT_TRUE(decoded.has_value()) << hex;
    return decoded.value_or(Bytes{});
}

Bytes bytes_of_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Key32 key32(std::string_view hex) {
    const Bytes b = bytes_of(hex);
    Key32 k{};
    if (b.size() == k.size()) std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The group order L, little-endian.
constexpr std::string_view k_group_order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
constexpr std::string_view k_neutral_point = "0100000000000000000000000000000000000000000000000000000000000000";

struct Vector {
    std::string name;
    Bytes seed, public_key, message, signature;
};

std::vector<Vector> rfc8032_vectors() {
    std::ifstream in(testing::test_data_dir() / "ed25519" / "rfc8032.json");
    EXPECT_TRUE(in.good());
    const auto json = nlohmann::json::parse(in, nullptr, false);
    std::vector<Vector> out;
    if (!json.is_array()) return out;
    for (const auto& v : json) {
        out.push_back({v.at("name").get<std::string>(), bytes_of(v.at("secret_key").get<std::string>()),
                       bytes_of(v.at("public_key").get<std::string>()), bytes_of(v.at("message").get<std::string>()),
                       bytes_of(v.at("signature").get<std::string>())});
    }
    return out;
}

TEST(Ed25519, AcceptsEveryRfc8032Vector) {
    const auto vectors = rfc8032_vectors();
    ASSERT_EQ(vectors.size(), 5u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto key = VerifyingKey::from_hex(hex_lower(v.public_key));
        ASSERT_THAT(key, IsOk());
        EXPECT_THAT(verify_ed25519(v.message, v.signature, *key), IsOk());

        // The test signer reproduces the RFC's key and signature from its seed.
        Key32 seed{};
        std::copy(v.seed.begin(), v.seed.end(), seed.begin());
        const testing::TestKey signer(seed);
        EXPECT_EQ(Bytes(signer.public_key().begin(), signer.public_key().end()), v.public_key);
        EXPECT_EQ(bytes_of_text(signer.sign(std::string(v.message.begin(), v.message.end()))), v.signature);

        Bytes message = v.message;
        message.push_back(0);
        EXPECT_THAT(verify_ed25519(message, v.signature, *key), FailsWith(std::string(k_ed25519_mismatch)));
        for (size_t flip : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
            Bytes signature = v.signature;
            signature[flip] ^= 0x01;
            EXPECT_FALSE(verify_ed25519(v.message, signature, *key).ok()) << "bit flipped in byte " << flip;
        }
    }
}

TEST(Ed25519, RefusesSignatureOfWrongLength) {
    const auto& key = testing::release_key();
    const Bytes message = bytes_of_text("release");
    const Bytes good = bytes_of_text(key.sign("release"));
    for (size_t length : {size_t{0}, size_t{63}, size_t{65}, size_t{128}}) {
        Bytes signature = good;
        signature.resize(length, 0);
        EXPECT_THAT(verify_ed25519(message, signature, key.public_key()),
                    FailsWith("signature is " + std::to_string(length) + " bytes, expected 64"));
    }
}

// S + L satisfies the verification equation just as S does; only the strict range
// check on S refuses it.
TEST(Ed25519, RefusesScalarPlusGroupOrder) {
    const auto& key = testing::release_key();
    const Bytes message = bytes_of_text("release");
    Bytes signature = bytes_of_text(key.sign("release"));
    ASSERT_THAT(verify_ed25519(message, signature, key.public_key()), IsOk());

    const Bytes order = bytes_of(k_group_order);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_THAT(verify_ed25519(message, signature, key.public_key()), FailsWith(std::string(k_ed25519_s_not_canonical)));
}

// A signature with R = 0 and S = k·a (k the challenge hash, a the secret scalar) meets
// the cofactorless equation [S]B = R + [k]A; it is refused only because R has small order.
TEST(Ed25519, RefusesSmallOrderR) {
    const auto& key = testing::release_key();
    const std::string message = "release";

    unsigned char h[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(h, key.seed().data(), key.seed().size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    unsigned char wide[64] = {};
    std::copy(h, h + 32, wide);
    unsigned char a[32];
    crypto_core_ed25519_scalar_reduce(a, wide);

    const Bytes r = bytes_of(k_neutral_point);
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r.data(), r.size());
    crypto_hash_sha512_update(&state, key.public_key().data(), key.public_key().size());
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    unsigned char k_wide[64];
    crypto_hash_sha512_final(&state, k_wide);
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, k_wide);
    unsigned char s[32];
    crypto_core_ed25519_scalar_mul(s, k, a);

    unsigned char sb[32];
    unsigned char ka[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, key.public_key().data()), 0);
    ASSERT_TRUE(std::equal(sb, sb + 32, ka)) << "the forgery does not meet the equation";

    Bytes signature = r;
    signature.insert(signature.end(), s, s + 32);
    EXPECT_THAT(verify_ed25519(bytes_of_text(message), signature, key.public_key()), FailsWith(std::string(k_ed25519_r_small_order)));
}

// Under the neutral key, R = 0 and S = 0 verify every message for a lax verifier.
TEST(Ed25519, RefusesForgeryUnderNeutralKey) {
    Bytes signature = bytes_of(k_neutral_point);
    signature.resize(64, 0);
    for (std::string_view message : {"", "release", "any other text"}) {
        EXPECT_FALSE(verify_ed25519(bytes_of_text(message), signature, key32(k_neutral_point)).ok()) << message;
    }
}

TEST(Ed25519, RefusesOtherKey) {
    const Bytes message = bytes_of_text("release");
    const Bytes signature = bytes_of_text(testing::other_key().sign("release"));
    EXPECT_THAT(verify_ed25519(message, signature, testing::release_key().public_key()), FailsWith(std::string(k_ed25519_mismatch)));
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string add_points(std::string_view p_hex, std::string_view q_hex) {
    const Key32 p = key32(p_hex);
    const Key32 q = key32(q_hex);
    Key32 r{};
    EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
    return hex_lower(r);
}

TEST(VerifyingKey, FromHex) {
    const std::string good = testing::release_key().public_hex();
    struct Case {
        std::string name;
        std::string hex;
        std::string expected;  // empty: accepted
    };
    const std::string not_hex(k_ed25519_key_not_hex);
    const std::string not_a_point(k_ed25519_key_not_a_point);
    const std::string small(k_public_key_invalid);
    const Case cases[] = {
        {"test key", good, ""},
        {"RFC 8032 test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
        {"upper case", upper(good), not_hex},
        {"63 digits", good.substr(0, 63), not_hex},
        {"65 digits", good + "0", not_hex},
        {"non-hex digit", good.substr(0, 63) + "g", not_hex},
        {"empty", "", not_hex},
        {"neutral point", std::string(k_neutral_point), small},
        {"neutral point, negative x", "0100000000000000000000000000000000000000000000000000000000000080", small},
        {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", small},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", small},
        {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080", small},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", small},
        {"order 8, other", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", small},
        {"y = p (0, not canonical)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", small},
        {"y = p + 1 (1, not canonical)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", small},
        {"y = 2, no point", "0200000000000000000000000000000000000000000000000000000000000000", not_a_point},
        {"y = 2^255 - 1, a point but not canonical", std::string(64, 'f'), not_a_point},
        // A key with a torsion part is not of small order; the verifier takes it.
        {"mixed order", add_points(good, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), ""},
    };
    for (const auto& c : cases) {
        const auto key = VerifyingKey::from_hex(c.hex);
        if (c.expected.empty()) {
            EXPECT_THAT(key, IsOk()) << c.name;
            if (key.ok()) {
                EXPECT_EQ(hex_lower(key->bytes()), c.hex) << c.name;
            }
        } else {
            EXPECT_THAT(key, FailsWith(c.expected)) << c.name;
        }
    }
}

}  // namespace
}  // namespace kbo
