#pragma once
// Secret key files protected by a passphrase, and where a passphrase comes from.
//
// A protected key file is one JSON object that states its format and every parameter
// needed to open it:
//   {"format": "kbo-release protected secret key 1", "public_key": "<64 hex>",
//    "kdf": "argon2id13", "opslimit": 3, "memlimit": 268435456, "salt": "<32 hex>",
//    "cipher": "xsalsa20poly1305", "nonce": "<48 hex>", "sealed_seed": "<96 hex>"}
// The key of the box is libsodium's crypto_pwhash (Argon2id, version 1.3) of the
// passphrase and the salt; the box is crypto_secretbox over the 32-byte seed. The
// public key is stored in the clear so that "pubkey" needs no passphrase; it must match
// the opened seed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "secret.h"
#include "signing_key.h"

namespace kbo::release_tool {

constexpr std::string_view k_protected_key_format = "kbo-release protected secret key 1";
constexpr std::string_view k_protected_kdf = "argon2id13";
constexpr std::string_view k_protected_cipher = "xsalsa20poly1305";

constexpr std::string_view k_protected_malformed = "not a kbo-release protected secret key file: {}";
constexpr std::string_view k_protected_parameters = "the key file {} asks for key derivation limits out of range";
constexpr std::string_view k_wrong_passphrase = "wrong passphrase, or the key file {} is damaged";
constexpr std::string_view k_passphrase_empty = "the passphrase is empty";
constexpr std::string_view k_passphrase_too_long = "the passphrase is longer than {} bytes";
constexpr std::string_view k_passphrases_differ = "the two passphrases differ";
constexpr std::string_view k_passphrase_env_missing = "the environment variable {} is not set";
constexpr std::string_view k_passphrase_env_not_utf8 = "the environment variable {} is not UTF-8";
constexpr std::string_view k_passphrase_unreadable = "cannot read the passphrase";
constexpr std::string_view k_passphrase_needed =
    "the secret key is protected by a passphrase: give --passphrase-fd or --passphrase-env, or run on a terminal";
constexpr std::string_view k_derivation_failed = "the key derivation failed (out of memory?)";

constexpr size_t k_max_passphrase_bytes = 1024;

// Work factors of the key derivation: libsodium's "moderate" ones when a file is made;
// a file may state others within libsodium's range, up to 4 GiB of memory.
struct KdfLimits {
    uint64_t opslimit = 0;
    uint64_t memlimit = 0;
};
KdfLimits default_kdf_limits();

// Where the passphrase comes from.
struct PassphraseSource {
    enum class Kind { Terminal, Descriptor, Environment };
    Kind kind = Kind::Terminal;
    int fd = -1;           // Kind::Descriptor
    std::string variable;  // Kind::Environment
};

// The passphrase from its source: the whole input of the descriptor or the variable's
// value, without one final line feed (or CR LF); on the terminal it is asked for, twice
// when `confirm`. The variable is removed from the tool's environment once read. An
// empty or overlong passphrase is refused.
Result<Secret> read_passphrase(const PassphraseSource& source, bool confirm);

// Whether the content of a key file is the protected form (it opens with "{").
bool is_protected_key_text(std::string_view text);

// The protected file content for `key`.
Result<std::string> protected_key_text(const SigningKey& key, std::string_view passphrase, KdfLimits limits);

// The public key stated in a protected key file, as 64 hex digits; `path` names the
// file in messages.
Result<std::string> protected_public_key(std::string_view text, const std::filesystem::path& path);

// Opens a protected key file with its passphrase.
Result<SigningKey> open_protected_key(std::string_view text, std::string_view passphrase, const std::filesystem::path& path);

}  // namespace kbo::release_tool
