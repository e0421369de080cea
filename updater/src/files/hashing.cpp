#include "files/hashing.h"

#include <optional>

#include "common/text.h"
#include "files/safe_files.h"
#include "platform/sha256.h"

namespace kbo {

namespace {

// Adds n to total unless that would pass `size`; total never exceeds size, so the
// subtraction cannot wrap.
bool add_within(uint64_t& total, size_t n, uint64_t size) {
    if (n > size - total) return false;
    total += n;
    return true;
}

Error checksum_or_size_wrong(const ExpectedContent& expected) {
    return Error::msg(k_checksum_or_size_wrong, {expected.name});
}

// The size check before any read, then the content in chunks through `buffer`.
Status verify_content(platform::File& file, uint64_t size_on_disk, const ExpectedContent& expected,
                      ChunkBuffer& buffer) {
    if (size_on_disk != expected.size) return Error::msg(k_file_size_wrong, {expected.name});
    const std::span<unsigned char> chunk = buffer.bytes();
    platform::Sha256 hash;
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, file.read(chunk));
        if (n == 0) break;
        if (!add_within(total, n, expected.size)) return Error::msg(k_file_too_large);
        hash.update(chunk.first(n));
    }
    if (total != size_on_disk || hex_lower(hash.finish()) != expected.sha256) return checksum_or_size_wrong(expected);
    return ok();
}

}  // namespace

Status verify_file(const std::filesystem::path& path, const ExpectedContent& expected) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(path));
    KBO_TRY_ASSIGN(const uint64_t size_on_disk, file.size());
    ChunkBuffer buffer;
    return verify_content(file, size_on_disk, expected, buffer);
}

Status verify_opened(CheckedFile& file, const ExpectedContent& expected, ChunkBuffer& buffer) {
    return verify_content(file.file, file.info.identity.size, expected, buffer);
}

Status stream_verified(ByteSource& source, platform::File& target, const ExpectedContent& expected) {
    return stream_verified_rest(source, target, expected, platform::Sha256(), 0);
}

Status stream_verified_rest(ByteSource& source, platform::File& target, const ExpectedContent& expected,
                            platform::Sha256 hash, uint64_t already) {
    ChunkBuffer buffer;
    const std::span<unsigned char> bytes = buffer.bytes();
    uint64_t total = already;
    if (total > expected.size) return Error::msg(k_file_too_large);
    for (;;) {
        // A body arrives a few KiB per read: the chunk is filled before it is hashed and
        // written, so that a write moves a whole chunk. What arrived before a read that
        // fails or would pass the size is still written first, as it would have been
        // read by read, so a cut download keeps every byte it got.
        size_t filled = 0;
        std::optional<Error> stop;
        bool end = false;
        while (filled < bytes.size()) {
            Result<size_t> n = source.read(bytes.subspan(filled));
            if (!n.ok()) {
                stop = std::move(n).error();
                break;
            }
            if (*n == 0) {
                end = true;
                break;
            }
            if (!add_within(total, *n, expected.size)) {
                stop = Error::msg(k_file_too_large);
                break;
            }
            filled += *n;
        }
        if (filled > 0) {
            const std::span<const unsigned char> chunk = bytes.first(filled);
            hash.update(chunk);
            KBO_TRY(target.write_all(chunk));
        }
        if (stop) return std::move(*stop);
        if (end) break;
    }
    if (total != expected.size || hex_lower(hash.finish()) != expected.sha256) return checksum_or_size_wrong(expected);
    return ok();
}

Result<uint64_t> hash_to_end(platform::File& file, platform::Sha256& hash, uint64_t limit) {
    ChunkBuffer buffer;
    const std::span<unsigned char> bytes = buffer.bytes();
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, file.read(bytes));
        if (n == 0) return total;
        if (!add_within(total, n, limit)) return Error::msg(k_file_too_large);
        hash.update(bytes.first(n));
    }
}

}  // namespace kbo
