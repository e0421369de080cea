#include "transport/feed_layout.h"

#include "common/text.h"
#include "files/safe_files.h"

namespace kbo {

namespace {
Result<std::string> fetch_whole(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact) {
    KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, path, bound, exact));
    return read_limited(body, bound);
}
}  // namespace

Result<VerifiedManifest> fetch_manifest(FeedTransport& transport, const VerifyingKey& key, std::string_view channel) {
    KBO_TRY_ASSIGN(std::string manifest, fetch_whole(transport, k_manifest_file, k_max_manifest_bytes, Exact::No));
    const std::string id = sha256_hex(manifest);
    KBO_TRY_ASSIGN(std::string signature, fetch_whole(transport, feed_signature_path(id), k_max_signature_bytes, Exact::Yes));
    return verify_manifest(std::move(manifest), std::move(signature), key, channel);
}

Result<BodyReader> fetch_object(FeedTransport& transport, const Entry& entry, uint64_t from) {
    if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_invalid_object_id);
    return fetch_strict(transport, feed_object_path(entry.sha256), entry.size, Exact::Yes, from);
}


Result<BodyReader> fetch_object_span(FeedTransport& transport, const Entry& entry, uint64_t from, uint64_t to) {
    if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_invalid_object_id);
    return fetch_strict(transport, feed_object_path(entry.sha256), entry.size, Exact::Yes,
                        ByteRange{from, entry.size, to});
}

Result<std::vector<Chunk>> fetch_chunk_index(FeedTransport& transport, const Entry& entry) {
    if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_invalid_object_id);
    const uint64_t limit = chunk_index_limit(entry.size);
    KBO_TRY_ASSIGN(const std::string index, fetch_whole(transport, feed_chunk_index_path(entry.sha256), limit, Exact::No));
    return parse_chunk_index({reinterpret_cast<const unsigned char*>(index.data()), index.size()}, entry.size);
}

}  // namespace kbo
