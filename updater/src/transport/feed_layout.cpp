#include "transport/feed_layout.h"

#include "common/text.h"
#include "files/safe_files.h"

namespace kbo {

namespace {
constexpr std::string_view k_manifest_path = "manifest.json";
constexpr std::string_view k_signature_path = "signatures/{}.sig";
constexpr std::string_view k_object_path = "objects/{}";
constexpr size_t k_object_id_length = 64;

Result<std::string> fetch_whole(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact) {
    KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, path, bound, exact));
    return read_limited(body, bound);
}
}  // namespace

Result<VerifiedManifest> fetch_manifest(FeedTransport& transport, const VerifyingKey& key, std::string_view channel) {
    KBO_TRY_ASSIGN(std::string manifest, fetch_whole(transport, k_manifest_path, MANIFEST_FETCH_LIMIT, Exact::No));
    const std::string id = sha256_hex(manifest);
    KBO_TRY_ASSIGN(std::string signature, fetch_whole(transport, fill(k_signature_path, {id}), SIGNATURE_SIZE, Exact::Yes));
    return verify_manifest(std::move(manifest), std::move(signature), key, channel);
}

Result<BodyReader> fetch_object(FeedTransport& transport, const Entry& entry) {
    if (!is_lower_hex(entry.sha256, k_object_id_length)) return Error::msg(k_invalid_object_id);
    return fetch_strict(transport, fill(k_object_path, {entry.sha256}), entry.size, Exact::Yes);
}

}  // namespace kbo
