/*
 * Reads secrets into wiped buffers and makes, loads, saves and uses the publisher's signing key
 * with libsodium. A key starts from a seed, random or decoded from a key file, and from_seed
 * derives the public and secret halves from it. Only the seed is written to disk, as lower-case
 * hex with a line feed, so loading derives the rest again. Temporary copies of the seed are wiped
 * on success and failure alike, which is why results are held in a variable before returning.
 */
#include "signing_key.h"

#include <sodium.h>

#include <algorithm>

#include "common/text.h"
#include "files/new_file.h"
#include "files/safe_files.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/terminal.h"

namespace kbo::release_tool {

namespace {

Status sodium_ready() {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure and repeated calls do no harm.
    if (sodium_init() < 0) return Error::msg(k_sodium_unavailable);
    return ok();
}

std::string path_text(std::string_view pattern, const std::filesystem::path& path) {
    return fill(pattern, {display_path(path)});
}

// Reads `source` into `secret` until its end or until the secret's room is full; the
// byte count. No buffer of its own: the bytes go straight where they stay.
template <typename Read>
Result<size_t> fill_secret(Secret& secret, Read read) {
    const std::span<char> room = secret.room();
    size_t length = 0;
    // A read may return fewer bytes than asked for, so reading goes on until 0 or a full room. If
    // a read fails, set_size is not reached and the secret's size stays 0.
    while (length < room.size()) {
        KBO_TRY_ASSIGN(const size_t n, read(room.subspan(length)));
        if (n == 0) break;
        length += n;
    }
    secret.set_size(length);
    return length;
}

}  // namespace

Result<Secret> read_secret_file(const std::filesystem::path& path, size_t limit) {
    auto file = open_checked(path);
    if (!file.ok()) return std::move(file).error().context(path_text(k_secret_unreadable, path));
    // Asked of the opened file, not of the path, and before any byte is read, so the answer
    // concerns the very file the secret comes from.
    auto sharing = platform::file_sharing(*file);
    if (!sharing.ok()) return std::move(sharing).error().context(path_text(k_secret_unreadable, path));
    if (sharing->others_have_access)
        return Error::msg(fill(k_secret_open_to_others, {display_path(path), sharing->mode, sharing->owner}));
    // One byte more than the limit tells an overlong file.
    KBO_TRY_ASSIGN(Secret text, Secret::with_capacity(limit + 1));
    auto read = fill_secret(text, [&](std::span<char> room) {
        return file->read(std::span(reinterpret_cast<unsigned char*>(room.data()), room.size()));
    });
    if (!read.ok()) return std::move(read).error().context(path_text(k_secret_unreadable, path));
    // With a limit of 64 the room is 65 bytes. A file of 64 passes; a longer one fills the room,
    // gives 65 and is refused without being read to its end.
    if (*read > limit) return Error::msg(path_text(k_secret_malformed, path));
    return text;
}

// Same limit rule as for a file; `shown` stands in the messages where a path would.
Result<Secret> read_secret_descriptor(int fd, std::string_view shown, size_t limit) {
    KBO_TRY_ASSIGN(Secret text, Secret::with_capacity(limit + 1));
    auto read = platform::read_descriptor(fd, text.room());
    if (!read.ok()) return std::move(read).error().context(fill(k_secret_unreadable, {std::string(shown)}));
    text.set_size(*read);
    if (*read > limit) return Error::msg(fill(k_secret_malformed, {std::string(shown)}));
    return text;
}

SigningKey::~SigningKey() { wipe(); }

// The keys are arrays inside the object, so moving copies them. Without wiping the source, the
// seed and secret key would stay in memory twice.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : m_seed(other.m_seed), m_public(other.m_public), m_secret(other.m_secret) {
    other.wipe();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Assigning a key to itself must do nothing, since the wipe below would erase the only copy.
    if (this != &other) {
        m_seed = other.m_seed;
        m_public = other.m_public;
        m_secret = other.m_secret;
        other.wipe();
    }
    return *this;
}

// sodium_memzero is not optimised away as a plain memset before destruction may be. The public key
// is left, as it is no secret.
void SigningKey::wipe() {
    sodium_memzero(m_seed.data(), m_seed.size());
    sodium_memzero(m_secret.data(), m_secret.size());
}

Result<SigningKey> SigningKey::generate() {
    KBO_TRY(sodium_ready());
    std::array<unsigned char, k_seed_bytes> seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

Result<SigningKey> SigningKey::from_seed(std::span<const unsigned char, k_seed_bytes> seed) {
    KBO_TRY(sodium_ready());
    SigningKey key;
    // The seed is kept beside the derived pair because save_new writes the seed and not the secret
    // key.
    std::copy(seed.begin(), seed.end(), key.m_seed.begin());
    if (crypto_sign_seed_keypair(key.m_public.data(), key.m_secret.data(), key.m_seed.data()) != 0)
        return Error::msg(k_sodium_unavailable);
    return key;
}

Result<SigningKey> SigningKey::load(const std::filesystem::path& path) {
    KBO_TRY_ASSIGN(const Secret text, read_secret_file(path, k_secret_file_read_limit));
    return from_plain_text(text, path);
}

Result<SigningKey> SigningKey::from_plain_text(const Secret& content, const std::filesystem::path& path) {
    const std::string_view text = content.view();
    // The size is tested first, so back() is never called on empty text and substr stays in range.
    // Upper-case digits, a missing line feed or a CR LF make the file malformed.
    const bool well_formed = text.size() == k_secret_file_bytes && text.back() == '\n' &&
                             is_lower_hex(text.substr(0, 2 * k_seed_bytes), 2 * k_seed_bytes);
    if (!well_formed) return Error::msg(path_text(k_secret_malformed, path));
    std::array<unsigned char, k_seed_bytes> seed{};
    size_t decoded = 0;
    // The text is known to be exactly the right number of hex digits here, so the decoder has no
    // characters to skip and its count needs no check.
    sodium_hex2bin(seed.data(), seed.size(), text.data(), 2 * k_seed_bytes, nullptr, &decoded, nullptr);
    auto key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

Status SigningKey::save_new(const std::filesystem::path& path) const {
    std::array<char, k_secret_file_bytes + 1> text{};  // sodium_bin2hex writes a final NUL
    sodium_bin2hex(text.data(), text.size(), m_seed.data(), m_seed.size());
    // Overwrites the NUL that ends the hex text. The array's last byte stays outside the content
    // that is written.
    text[2 * k_seed_bytes] = '\n';
    auto saved = write_new_key_file(path, std::string_view(text.data(), k_secret_file_bytes));
    sodium_memzero(text.data(), text.size());
    return saved;
}

Status SigningKey::write_new_key_file(const std::filesystem::path& path, std::string_view content) {
    auto created = NewFile::private_at(path);
    if (!created.ok()) {
        // An existing key file is never overwritten, and it gets its own message apart from other
        // failures to create one.
        if (platform::is_already_exists(created.error())) return Error::msg(path_text(k_secret_exists, path));
        return std::move(created).error().context(path_text(k_secret_not_written, path));
    }
    NewFile file = std::move(created).value();
    auto written = [&]() -> Status {
        KBO_TRY(file.write(content));
        return file.keep();
    }();
    if (!written.ok()) return std::move(written).error().context(path_text(k_secret_not_written, path));
    // A bare file name has an empty parent, which stands for the current folder. The file is
    // already kept by now, so a failed sync of the folder is not reported as a failed save.
    const std::filesystem::path parent = path.parent_path();
    (void)platform::sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
    return ok();
}

std::string SigningKey::public_hex() const { return hex_lower(m_public); }

Result<VerifyingKey> SigningKey::verifying_key() const { return VerifyingKey::from_bytes(m_public); }

// Returns the raw signature bytes, not hex. The length output is not asked for, since a detached
// signature has the fixed size crypto_sign_BYTES. A key that was moved from has a zeroed secret
// and must not be used here.
std::string SigningKey::sign(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), m_secret.data());
    return signature;
}

}  // namespace kbo::release_tool
