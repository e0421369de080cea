#pragma once
// Signed releases for tests: fixed Ed25519 key pairs, a release builder that keeps
// each file's content beside its manifest entry, the manifest text as the publisher
// writes it, and the detached signature over it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/manifest.h"

namespace kbo::testing {

// An Ed25519 key pair derived from a 32-byte seed.
class TestKey {
public:
    explicit TestKey(const std::array<unsigned char, 32>& seed);
    // The seed of 32 equal bytes.
    explicit TestKey(unsigned char seed_byte);

    const std::array<unsigned char, 32>& seed() const { return m_seed; }
    const std::array<unsigned char, 32>& public_key() const { return m_public; }
    // The public key as the installation's settings write it.
    std::string public_hex() const;
    // The raw 64-byte signature over `message`.
    std::string sign(std::string_view message) const;

private:
    std::array<unsigned char, 32> m_seed{};
    std::array<unsigned char, 32> m_public{};
    std::array<unsigned char, 64> m_secret{};
};

// The key the test releases are signed with, and a second, unrelated one.
const TestKey& release_key();
const TestKey& other_key();

constexpr std::string_view k_test_channel = "stable";
constexpr uint64_t k_test_issued_at = 1'700'000'000;
constexpr uint64_t k_test_expires_at = k_test_issued_at + 30 * 86'400;

// A release under construction. It starts with the three executables and one
// game-data file, each with a little content of its own.
class ReleaseBuilder {
public:
    ReleaseBuilder();

    ReleaseBuilder& version(uint64_t version);
    ReleaseBuilder& channel(std::string channel);
    ReleaseBuilder& window(uint64_t issued_at, uint64_t expires_at);
    // Adds a file at the end, or replaces the content of the file of that path in place.
    ReleaseBuilder& file(std::string path, std::string content);
    // Removes the file of that path.
    ReleaseBuilder& remove(std::string_view path);

    // The manifest, with sizes and digests computed from the contents.
    Manifest manifest() const;
    // The files in manifest order: package path and content.
    const std::vector<std::pair<std::string, std::string>>& files() const { return m_files; }

private:
    Manifest m_header;
    std::vector<std::pair<std::string, std::string>> m_files;
};

// The default release's manifest.
Manifest sample_manifest();

// The manifest as JSON text: an object with members in declaration order, indented by
// two spaces, without a final line feed.
std::string manifest_json(const Manifest& manifest);

struct SignedManifest {
    std::string bytes;
    std::string signature;
};

// The manifest text and its signature by `key`.
SignedManifest sign_manifest(const Manifest& manifest, const TestKey& key = release_key());
// Signs the given bytes as they are (for texts the publisher would not write).
SignedManifest sign_bytes(std::string bytes, const TestKey& key = release_key());

}  // namespace kbo::testing
