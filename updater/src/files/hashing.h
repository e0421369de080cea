#pragma once
// Checking file content against what it must hold (an ExpectedContent; a manifest
// entry converts to one): a file in place, or a stream written to a target while it is
// checked. Both hash in 128 KiB chunks from one buffer per call, so memory does not
// grow with the file.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/expected_content.h"
#include "files/byte_source.h"
#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace kbo {

constexpr std::string_view k_file_size_wrong = "Dateigröße falsch: {}";
constexpr std::string_view k_file_too_large = "Datei zu groß.";
constexpr std::string_view k_checksum_or_size_wrong = "Prüfsumme oder Größe falsch: {}";

constexpr size_t k_hash_chunk_bytes = 131'072;

// One chunk of k_hash_chunk_bytes on the heap, left uninitialised: every byte is read
// into it before it is used. A caller that checks many files in a row hands the same one
// to each check. Move-only; not for sharing between threads.
class ChunkBuffer {
public:
    ChunkBuffer() : m_bytes(std::make_unique_for_overwrite<unsigned char[]>(k_hash_chunk_bytes)) {}
    std::span<unsigned char> bytes() { return {m_bytes.get(), k_hash_chunk_bytes}; }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
};

// Checks that the file at `path` has exactly the expected size and SHA-256. The file is
// opened with open_checked (its messages apply); a size on disk other than the expected
// is "Dateigröße falsch: {expected.name}" before any byte is read; a file that grows while
// read is "Datei zu groß."; a digest or final size that differs is "Prüfsumme oder Größe
// falsch: {expected.name}". Read errors pass unchanged.
Status verify_file(const std::filesystem::path& path, const ExpectedContent& expected);

// verify_file for a file that open_checked_in opened: its size is the one the open read,
// then its content is read through `buffer` from its start; the same messages.
Status verify_opened(CheckedFile& file, const ExpectedContent& expected, ChunkBuffer& buffer);

// Copies `source` to its end into `target` while hashing it. A chunk that would take
// the total beyond expected.size is refused with "Datei zu groß." before it is hashed or
// written, so the target never holds more than expected.size bytes from this call; at
// the end the total and digest must match, else "Prüfsumme oder Größe falsch:
// {expected.name}". Read and write errors pass unchanged. The target stays open and holds
// what was written; discarding it on failure is the caller's business.
Status stream_verified(ByteSource& source, platform::File& target, const ExpectedContent& expected);

// stream_verified for content whose first `already` bytes are in `target` already and
// have been fed to `hash`: the rest is appended from `source`, and size and digest are
// checked over the whole, with the same messages.
Status stream_verified_rest(ByteSource& source, platform::File& target, const ExpectedContent& expected,
                            platform::Sha256 hash, uint64_t already);

// Feeds `file` from its position to its end into `hash` and returns the count of bytes
// read; a file longer than `limit` is "Datei zu groß." (nothing beyond the limit is
// hashed). Read errors pass unchanged.
Result<uint64_t> hash_to_end(platform::File& file, platform::Sha256& hash, uint64_t limit);

}  // namespace kbo
