#include "testing/release_fixture.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/text.h"
#include "manifest/package_path.h"
#include "manifest/release.h"

namespace kbo::testing {

TestKey::TestKey(const std::array<unsigned char, 32>& seed) : m_seed(seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(m_public.data(), m_secret.data(), m_seed.data());
}

TestKey::TestKey(unsigned char seed_byte) : TestKey([seed_byte] {
    std::array<unsigned char, 32> seed{};
    seed.fill(seed_byte);
    return seed;
}()) {}

std::string TestKey::public_hex() const { return hex_lower(m_public); }

std::string TestKey::sign(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), m_secret.data());
    return signature;
}

const TestKey& release_key() {
    static const TestKey key(0x4b);
    return key;
}

const TestKey& other_key() {
    static const TestKey key(0x6f);
    return key;
}

ReleaseBuilder::ReleaseBuilder() {
    m_header.format = k_manifest_format;
    m_header.channel = std::string(k_test_channel);
    m_header.version = 1;
    m_header.issued_at = k_test_issued_at;
    m_header.expires_at = k_test_expires_at;
    file(std::string(k_launcher_exe), "launcher of the test release\n");
    file(std::string(k_client_exe), "game client of the test release\n");
    file(std::string(k_server_exe), "game server of the test release\n");
    file("assets/maps/start.map", "a small map\n");
}

ReleaseBuilder& ReleaseBuilder::version(uint64_t version) {
    m_header.version = version;
    return *this;
}

ReleaseBuilder& ReleaseBuilder::channel(std::string channel) {
    m_header.channel = std::move(channel);
    return *this;
}

ReleaseBuilder& ReleaseBuilder::window(uint64_t issued_at, uint64_t expires_at) {
    m_header.issued_at = issued_at;
    m_header.expires_at = expires_at;
    return *this;
}

ReleaseBuilder& ReleaseBuilder::file(std::string path, std::string content) {
    const auto it = std::find_if(m_files.begin(), m_files.end(), [&](const auto& f) { return f.first == path; });
    if (it != m_files.end()) {
        it->second = std::move(content);
    } else {
        m_files.emplace_back(std::move(path), std::move(content));
    }
    return *this;
}

ReleaseBuilder& ReleaseBuilder::remove(std::string_view path) {
    std::erase_if(m_files, [&](const auto& f) { return f.first == path; });
    return *this;
}

Manifest ReleaseBuilder::manifest() const {
    Manifest m = m_header;
    for (const auto& [path, content] : m_files) m.files.push_back(OwnedEntry{path, content.size(), sha256_hex(content)});
    return m;
}

Manifest sample_manifest() { return ReleaseBuilder().manifest(); }

std::string manifest_json(const Manifest& manifest) {
    auto text = manifest_text(manifest);
    if (!text.ok()) ADD_FAILURE() << text.error().render();
    return text.ok() ? *text : std::string();
}

SignedManifest sign_bytes(std::string bytes, const TestKey& key) {
    std::string signature = key.sign(bytes);
    return SignedManifest{std::move(bytes), std::move(signature)};
}

SignedManifest sign_manifest(const Manifest& manifest, const TestKey& key) { return sign_bytes(manifest_json(manifest), key); }

}  // namespace kbo::testing
