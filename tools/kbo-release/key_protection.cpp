#include "key_protection.h"

#include <sodium.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/text.h"
#include "files/safe_files.h"
#include "platform/env.h"
#include "platform/native.h"
#include "platform/terminal.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_box_bytes = k_seed_bytes + crypto_secretbox_MACBYTES;
// A hostile file must not make the tool reserve more than this for the derivation.
constexpr uint64_t k_max_memlimit = 4ull * 1024 * 1024 * 1024;
constexpr uint64_t k_max_opslimit = 64;

struct ProtectedFile {
    std::string format;
    std::string public_key;
    std::string kdf;
    uint64_t opslimit = 0;
    uint64_t memlimit = 0;
    std::string salt;
    std::string cipher;
    std::string nonce;
    std::string sealed_seed;
};

Result<ProtectedFile> read_protected(json::Value v) {
    static constexpr std::string_view k_fields[] = {"format", "public_key", "kdf",    "opslimit",   "memlimit",
                                                    "salt",   "cipher",     "nonce", "sealed_seed"};
    KBO_TRY_ASSIGN(const json::Record rec, json::Record::open(v, "ProtectedKey", k_fields));
    ProtectedFile f;
    KBO_TRY_ASSIGN(f.format, rec.read("format", json::read_string));
    KBO_TRY_ASSIGN(f.public_key, rec.read("public_key", json::read_string));
    KBO_TRY_ASSIGN(f.kdf, rec.read("kdf", json::read_string));
    KBO_TRY_ASSIGN(f.opslimit, rec.read("opslimit", json::read_u64));
    KBO_TRY_ASSIGN(f.memlimit, rec.read("memlimit", json::read_u64));
    KBO_TRY_ASSIGN(f.salt, rec.read("salt", json::read_string));
    KBO_TRY_ASSIGN(f.cipher, rec.read("cipher", json::read_string));
    KBO_TRY_ASSIGN(f.nonce, rec.read("nonce", json::read_string));
    KBO_TRY_ASSIGN(f.sealed_seed, rec.read("sealed_seed", json::read_string));
    return f;
}

template <size_t N>
bool decode_hex(std::string_view text, std::array<unsigned char, N>& out) {
    if (!is_lower_hex(text, 2 * N)) return false;
    size_t decoded = 0;
    return sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &decoded, nullptr) == 0 && decoded == N;
}

Result<ProtectedFile> parse_protected(std::string_view text, const fs::path& path) {
    auto file = json::read(text, read_protected);
    const std::string malformed = fill(k_protected_malformed, {display_path(path)});
    if (!file.ok()) return std::move(file).error().context(malformed);
    if (file->format != k_protected_key_format || file->kdf != k_protected_kdf || file->cipher != k_protected_cipher ||
        !is_lower_hex(file->public_key, 2 * k_public_key_bytes))
        return Error::msg(malformed);
    if (file->opslimit < crypto_pwhash_OPSLIMIT_MIN || file->opslimit > k_max_opslimit ||
        file->memlimit < crypto_pwhash_MEMLIMIT_MIN || file->memlimit > k_max_memlimit)
        return Error::msg(fill(k_protected_parameters, {display_path(path)}));
    return file;
}

// The box key from the passphrase; wiped by the caller.
Status derive(std::array<unsigned char, crypto_secretbox_KEYBYTES>& key, std::string_view passphrase,
              const std::array<unsigned char, crypto_pwhash_SALTBYTES>& salt, KdfLimits limits) {
    if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), limits.opslimit,
                      static_cast<size_t>(limits.memlimit), crypto_pwhash_ALG_ARGON2ID13) != 0)
        return Error::msg(std::string(k_derivation_failed));
    return ok();
}

Status acceptable(const Secret& passphrase) {
    if (passphrase.empty()) return Error::msg(std::string(k_passphrase_empty));
    if (passphrase.size() > k_max_passphrase_bytes)
        return Error::msg(fill(k_passphrase_too_long, {std::to_string(k_max_passphrase_bytes)}));
    return ok();
}

// Room for the longest passphrase, one byte more to tell a longer one, and a line end
// (CR LF) that a pipe or file may add.
constexpr size_t k_passphrase_room = k_max_passphrase_bytes + 3;

// One line from the terminal with echo off; a line that does not fit reads as overlong.
Result<Secret> from_terminal(std::string_view prompt) {
    KBO_TRY_ASSIGN(Secret line, Secret::with_capacity(k_passphrase_room));
    KBO_TRY_ASSIGN(const size_t n, platform::read_terminal_secret(prompt, line.room().first(k_max_passphrase_bytes + 1)));
    line.set_size(n);
    return line;
}

}  // namespace

KdfLimits default_kdf_limits() { return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE}; }

Result<Secret> read_passphrase(const PassphraseSource& source, bool confirm) {
    KBO_TRY_ASSIGN(Secret passphrase, Secret::with_capacity(k_passphrase_room));
    switch (source.kind) {
        case PassphraseSource::Kind::Descriptor: {
            auto read = platform::read_descriptor(source.fd, passphrase.room());
            if (!read.ok()) return std::move(read).error().context(std::string(k_passphrase_unreadable));
            passphrase.set_size(*read);
            passphrase.drop_line_end();
            break;
        }
        case PassphraseSource::Kind::Environment: {
            // Taken out of the environment as it is read: no child of the tool (rclone)
            // inherits it, and the environment's own copy is wiped.
            auto taken = platform::take_env(source.variable, passphrase.room());
            if (!taken.ok()) return Error::msg(fill(k_passphrase_env_not_utf8, {source.variable}));
            if (!*taken) return Error::msg(fill(k_passphrase_env_missing, {source.variable}));
            // A value that did not fit is overlong whatever it holds.
            passphrase.set_size(**taken > passphrase.capacity() ? passphrase.capacity() : **taken);
            if (**taken <= passphrase.capacity() && !is_valid_utf8(passphrase.view()))
                return Error::msg(fill(k_passphrase_env_not_utf8, {source.variable}));
            break;
        }
        case PassphraseSource::Kind::Terminal: {
            auto read = from_terminal("Passphrase: ");
            if (!read.ok()) return std::move(read).error().context(std::string(k_passphrase_needed));
            passphrase = std::move(read).value();
            if (confirm && acceptable(passphrase).ok()) {
                auto again = from_terminal("Passphrase again: ");
                if (!again.ok()) return std::move(again).error().context(std::string(k_passphrase_unreadable));
                if (!again->same_as(passphrase)) return Error::msg(std::string(k_passphrases_differ));
            }
            break;
        }
    }
    KBO_TRY(acceptable(passphrase));
    return passphrase;
}

bool is_protected_key_text(std::string_view text) { return !text.empty() && text.front() == '{'; }

Result<std::string> protected_key_text(const SigningKey& key, std::string_view passphrase, KdfLimits limits) {
    if (sodium_init() < 0) return Error::msg(std::string(k_sodium_unavailable));
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
    std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    randombytes_buf(salt.data(), salt.size());
    randombytes_buf(nonce.data(), nonce.size());
    std::array<unsigned char, crypto_secretbox_KEYBYTES> box_key{};
    std::array<unsigned char, k_box_bytes> box{};
    auto sealed = [&]() -> Status {
        KBO_TRY(derive(box_key, passphrase, salt, limits));
        const auto seed = key.seed();
        crypto_secretbox_easy(box.data(), seed.data(), seed.size(), nonce.data(), box_key.data());
        return ok();
    }();
    sodium_memzero(box_key.data(), box_key.size());
    KBO_TRY(std::move(sealed));
    nlohmann::ordered_json j;
    j["format"] = k_protected_key_format;
    j["public_key"] = key.public_hex();
    j["kdf"] = k_protected_kdf;
    j["opslimit"] = limits.opslimit;
    j["memlimit"] = limits.memlimit;
    j["salt"] = hex_lower(salt);
    j["cipher"] = k_protected_cipher;
    j["nonce"] = hex_lower(nonce);
    j["sealed_seed"] = hex_lower(box);
    KBO_TRY_ASSIGN(std::string text, json::write_pretty(j));
    return text + "\n";
}

Result<std::string> protected_public_key(std::string_view text, const fs::path& path) {
    KBO_TRY_ASSIGN(const ProtectedFile file, parse_protected(text, path));
    return file.public_key;
}

Result<SigningKey> open_protected_key(std::string_view text, std::string_view passphrase, const fs::path& path) {
    if (sodium_init() < 0) return Error::msg(std::string(k_sodium_unavailable));
    KBO_TRY_ASSIGN(const ProtectedFile file, parse_protected(text, path));
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
    std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    std::array<unsigned char, k_box_bytes> box{};
    if (!decode_hex(file.salt, salt) || !decode_hex(file.nonce, nonce) || !decode_hex(file.sealed_seed, box))
        return Error::msg(fill(k_protected_malformed, {display_path(path)}));
    std::array<unsigned char, crypto_secretbox_KEYBYTES> box_key{};
    std::array<unsigned char, k_seed_bytes> seed{};
    auto opened = [&]() -> Result<SigningKey> {
        KBO_TRY(derive(box_key, passphrase, salt, {file.opslimit, file.memlimit}));
        if (crypto_secretbox_open_easy(seed.data(), box.data(), box.size(), nonce.data(), box_key.data()) != 0)
            return Error::msg(fill(k_wrong_passphrase, {display_path(path)}));
        KBO_TRY_ASSIGN(SigningKey key, SigningKey::from_seed(seed));
        if (key.public_hex() != file.public_key) return Error::msg(fill(k_wrong_passphrase, {display_path(path)}));
        return key;
    }();
    sodium_memzero(box_key.data(), box_key.size());
    sodium_memzero(seed.data(), seed.size());
    return opened;
}

}  // namespace kbo::release_tool
