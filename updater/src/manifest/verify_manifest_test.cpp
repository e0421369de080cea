#include <nlohmann/json.hpp>

#include "common/text.h"
#include "manifest/package_path.h"
#include "manifest/release.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::ReleaseBuilder;
using testing::k_test_channel;
using testing::release_key;
using testing::sign_bytes;
using testing::sign_manifest;

VerifyingKey test_key() { return VerifyingKey::from_hex(release_key().public_hex()).value(); }

Result<VerifiedManifest> verify(const testing::SignedManifest& s, std::string_view channel = k_test_channel) {
    return verify_manifest(s.bytes, s.signature, test_key(), channel);
}

TEST(VerifyManifest, HandsBackWhatWasVerified) {
    const Manifest manifest = ReleaseBuilder().version(42).manifest();
    const auto signed_manifest = sign_manifest(manifest);
    const auto v = verify(signed_manifest);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->manifest, manifest);
    EXPECT_EQ(v->id, (ReleaseId{42, sha256_hex(signed_manifest.bytes)}));
    EXPECT_TRUE(v->id.is_well_formed());
    EXPECT_EQ(v->manifest_bytes(), signed_manifest.bytes);
    EXPECT_EQ(v->signature, signed_manifest.signature);
}

// Bytes that are the signed manifest followed by spaces up to `size` bytes (JSON
// whitespace, so the padded text is still a valid manifest).
std::string padded(size_t size) {
    std::string text = testing::manifest_json(testing::sample_manifest());
    text.resize(size, ' ');
    return text;
}

TEST(VerifyManifest, SizeLimitComesFirst) {
    EXPECT_THAT(verify(sign_bytes(padded(k_max_manifest_bytes))), IsOk());
    EXPECT_THAT(verify(sign_bytes(padded(k_max_manifest_bytes + 1))), FailsWith(std::string(k_manifest_too_large)));
    EXPECT_THAT(verify_manifest(padded(k_max_manifest_bytes + 1), std::string(63, 'x'), test_key(), k_test_channel),
                FailsWith(std::string(k_manifest_too_large)));
}

TEST(VerifyManifest, RefusesWhatIsNotSignedByTheKey) {
    const Manifest manifest = testing::sample_manifest();
    const auto good = sign_manifest(manifest);
    const std::string refused = std::string(k_signature_invalid) + ": ";
    const std::string mismatch = refused + std::string(k_ed25519_mismatch);

    auto reindented = good;
    reindented.bytes = nlohmann::json::parse(good.bytes).dump(4);
    auto compacted = good;
    compacted.bytes = nlohmann::json::parse(good.bytes).dump();
    auto trailing_lf = good;
    trailing_lf.bytes += "\n";
    auto s_plus_l = good;
    {
        // Adds the group order L to S (little-endian).
        static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        unsigned carry = 0;
        for (size_t i = 0; i < 32; ++i) {
            const unsigned sum = static_cast<unsigned char>(s_plus_l.signature[32 + i]) + order[i] + carry;
            s_plus_l.signature[32 + i] = static_cast<char>(sum & 0xff);
            carry = sum >> 8;
        }
    }
    const testing::SignedManifest not_json_unsigned{"this is no JSON", std::string(64, '\x01')};

    struct Case {
        std::string name;
        testing::SignedManifest input;
        std::string expected;
    };
    const Case cases[] = {
        {"re-indented", reindented, mismatch},
        {"compacted", compacted, mismatch},
        {"trailing line feed", trailing_lf, mismatch},
        {"other key", sign_manifest(manifest, testing::other_key()), mismatch},
        {"S + L", s_plus_l, refused + std::string(k_ed25519_s_not_canonical)},
        {"no JSON, no signature", not_json_unsigned, mismatch},
        {"63-byte signature", {good.bytes, good.signature.substr(0, 63)},
         std::string(k_signature_length_wrong) + ": signature is 63 bytes, expected 64"},
        {"65-byte signature", {good.bytes, good.signature + "x"},
         std::string(k_signature_length_wrong) + ": signature is 65 bytes, expected 64"},
        {"no signature", {good.bytes, ""}, std::string(k_signature_length_wrong) + ": signature is 0 bytes, expected 64"},
        {"hex signature", {good.bytes, hex_lower(std::span(reinterpret_cast<const unsigned char*>(good.signature.data()), good.signature.size()))},
         std::string(k_signature_length_wrong) + ": signature is 128 bytes, expected 64"},
    };
    for (const auto& c : cases) EXPECT_THAT(verify(c.input), FailsWith(c.expected)) << c.name;
}

TEST(VerifyManifest, ParsesAndValidatesOnlySignedBytes) {
    const auto not_json = sign_bytes("this is no JSON");
    const auto r = verify(not_json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), k_manifest_invalid) << r.error().render();

    EXPECT_THAT(verify(sign_manifest(testing::sample_manifest()), "beta"), FailsWith(std::string(k_channel_wrong)));
    EXPECT_THAT(verify(sign_manifest(ReleaseBuilder().remove(k_server_exe).manifest())),
                FailsWith(std::string(k_required_files_missing)));
}

TEST(VerifyManifest, SameVersionTwiceGivesTwoIdentities) {
    const auto first = verify(sign_manifest(ReleaseBuilder().version(7).manifest()));
    const auto second = verify(sign_manifest(ReleaseBuilder().version(7).file("assets/extra.txt", "x").manifest()));
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(first->id.version, second->id.version);
    EXPECT_NE(first->id.sha256, second->id.sha256);
    EXPECT_THAT(check_not_older(first->id, second->id), FailsWith(std::string(k_manifest_differs_for_version)));
    EXPECT_THAT(check_not_older(first->id, first->id), IsOk());
}

}  // namespace
}  // namespace kbo
