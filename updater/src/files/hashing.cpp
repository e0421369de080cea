#include "files/hashing.h"

#include <vector>

#include "common/text.h"
#include "files/safe_files.h"
#include "platform/sha256.h"

namespace kbo {

namespace {

// One zero-filled chunk buffer per call: on the heap, so that a caller's stack never
// carries 128 KiB, and never shared between calls or threads.
std::vector<unsigned char> chunk_buffer() { return std::vector<unsigned char>(k_hash_chunk_bytes); }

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

}  // namespace

Status verify_file(const std::filesystem::path& path, const ExpectedContent& expected) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(path));
    KBO_TRY_ASSIGN(const uint64_t size_on_disk, file.size());
    if (size_on_disk != expected.size) return Error::msg(k_file_size_wrong, {expected.name});

    std::vector<unsigned char> buffer = chunk_buffer();
    platform::Sha256 hash;
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, file.read(buffer));
        if (n == 0) break;
        if (!add_within(total, n, expected.size)) return Error::msg(k_file_too_large);
        hash.update(std::span(buffer.data(), n));
    }
    if (total != size_on_disk || hex_lower(hash.finish()) != expected.sha256) return checksum_or_size_wrong(expected);
    return ok();
}

Status stream_verified(ByteSource& source, platform::File& target, const ExpectedContent& expected) {
    return stream_verified_rest(source, target, expected, platform::Sha256(), 0);
}

Status stream_verified_rest(ByteSource& source, platform::File& target, const ExpectedContent& expected,
                            platform::Sha256 hash, uint64_t already) {
    std::vector<unsigned char> buffer = chunk_buffer();
    uint64_t total = already;
    if (total > expected.size) return Error::msg(k_file_too_large);
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, source.read(buffer));
        if (n == 0) break;
        if (!add_within(total, n, expected.size)) return Error::msg(k_file_too_large);
        const std::span<const unsigned char> chunk(buffer.data(), n);
        hash.update(chunk);
        KBO_TRY(target.write_all(chunk));
    }
    if (total != expected.size || hex_lower(hash.finish()) != expected.sha256) return checksum_or_size_wrong(expected);
    return ok();
}

Result<uint64_t> hash_to_end(platform::File& file, platform::Sha256& hash, uint64_t limit) {
    std::vector<unsigned char> buffer = chunk_buffer();
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, file.read(buffer));
        if (n == 0) return total;
        if (!add_within(total, n, limit)) return Error::msg(k_file_too_large);
        hash.update(std::span(buffer.data(), n));
    }
}

}  // namespace kbo
