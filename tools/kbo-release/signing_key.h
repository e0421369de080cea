#pragma once
// The publisher's Ed25519 signing key and its file.
//
// The secret key file holds the key's 32-byte seed (RFC 8032's private key) as 64
// lower-case hexadecimal digits followed by one line feed: 65 bytes in all. It is
// created new with owner-only access and never overwritten; the public key and the
// libsodium secret key are derived from the seed whenever the file is read.

#include <array>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/signature.h"
#include "secret.h"

namespace kbo::release_tool {

constexpr std::string_view k_secret_exists = "secret key file already exists, refusing to overwrite it: {}";
constexpr std::string_view k_secret_malformed =
    "not a kbo-release secret key file (expected 64 lower-case hex digits and a line feed): {}";
constexpr std::string_view k_secret_unreadable = "cannot read the secret key file: {}";
constexpr std::string_view k_secret_not_written = "cannot write the secret key file: {}";
constexpr std::string_view k_sodium_unavailable = "libsodium could not be initialised";
constexpr std::string_view k_secret_open_to_others =
    "the secret key file {} is open to others (mode {}, owner {}): only its owner may read it (chmod 600 it)";

constexpr size_t k_seed_bytes = 32;
// The exact size of a secret key file; the read limit is a little above it so that an
// overlong file is reported as malformed rather than as over a limit.
constexpr size_t k_secret_file_bytes = 2 * k_seed_bytes + 1;
constexpr size_t k_secret_file_read_limit = 256;

// The content of the secret key file `path`, read straight into a Secret: a missing or
// unsafe file fails as "cannot read the secret key file", a file that grants anyone but
// its owner access (as ssh refuses such keys) names its mode and owner, and one of more
// than `limit` bytes is malformed.
Result<Secret> read_secret_file(const std::filesystem::path& path, size_t limit);
// The same from the inherited descriptor `fd` (standard input), named `shown` in messages.
Result<Secret> read_secret_descriptor(int fd, std::string_view shown, size_t limit);

// An Ed25519 key pair. The secret parts are wiped when the object goes away.
class SigningKey {
public:
    ~SigningKey();
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // A fresh key pair from libsodium's random source.
    static Result<SigningKey> generate();
    // The key pair of a 32-byte seed.
    static Result<SigningKey> from_seed(std::span<const unsigned char, k_seed_bytes> seed);
    // Reads a secret key file (see the top of this file); a missing, unsafe or
    // malformed file fails with its path.
    static Result<SigningKey> load(const std::filesystem::path& path);

    // Writes the seed to a new file with owner-only access; an existing name (file or
    // link) is refused. A failed write removes the new file again.
    Status save_new(const std::filesystem::path& path) const;

    // The public key as 64 lower-case hex digits, the form install.json takes.
    std::string public_hex() const;
    // The public key as the launcher's verification key.
    Result<VerifyingKey> verifying_key() const;
    // The raw 64-byte Ed25519 signature over `message`.
    std::string sign(std::string_view message) const;
    // The secret seed itself, only for sealing it into a protected key file.
    std::span<const unsigned char, k_seed_bytes> seed() const { return m_seed; }

    // The key of a plain key file's content (see the top of this file); `path` names the
    // file in messages.
    static Result<SigningKey> from_plain_text(const Secret& content, const std::filesystem::path& path);
    // Writes `content` to a new file with owner-only access, as save_new does.
    static Status write_new_key_file(const std::filesystem::path& path, std::string_view content);

private:
    SigningKey() = default;
    void wipe();

    std::array<unsigned char, k_seed_bytes> m_seed{};
    std::array<unsigned char, k_public_key_bytes> m_public{};
    std::array<unsigned char, 64> m_secret{};  // libsodium's form: seed followed by the public key
};

}  // namespace kbo::release_tool
