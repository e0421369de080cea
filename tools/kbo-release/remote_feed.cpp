/*
 * Reads a published feed back and checks it against its manifest. open builds the transport that
 * the other methods share. live_release yields the verified manifest, distinct_objects picks the
 * entries worth downloading from it, and check_object downloads one and compares size and digest.
 * Failures gain the feed's address as context.
 */
#include "remote_feed.h"

#include <array>
#include <unordered_set>

#include "common/text.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "manifest/layout.h"
#include "platform/sha256.h"
#include "transport/feed.h"
#include "transport/feed_layout.h"
#include "transport/response_head.h"

namespace kbo::release_tool {

namespace {

// Compares the whole rendered text, so it has to see the error before any context is added.
bool is_not_found(const Error& error) { return error.render() == fill(k_http_status_failed, {"404"}); }

}  // namespace

Result<RemoteFeed> RemoteFeed::open(std::string_view url, TransportOptions options) {
    // Replaces whatever update deadline the caller's options carried.
    options.limits.update_deadline = k_remote_feed_budget;
    // The installation root only places a `local` feed; a url feed never reads it.
    auto transport = open_feed({}, FeedUrl{std::string(url)}, std::move(options));
    if (!transport.ok()) return std::move(transport).error().context(k_remote_unreadable, {url});
    return RemoteFeed(std::string(url), std::move(transport).value());
}

Result<std::optional<VerifiedManifest>> RemoteFeed::live_release(const VerifyingKey& key, std::string_view channel) {
    using Out = std::optional<VerifiedManifest>;
    auto fetched = fetch_manifest(m_transport, key, channel);
    if (fetched.ok()) return Out(std::move(fetched).value());
    // A 404 of the manifest is an empty remote; a 404 of its signature is a fault.
    if (is_not_found(fetched.error())) {
        // Asking for the manifest alone tells the two apart. If bytes arrive, the first 404 was
        // not the manifest's, and the original error is returned below.
        KBO_TRY_ASSIGN(const auto bytes, live_manifest_bytes());
        if (!bytes) return Out();
    }
    return std::move(fetched).error().context(k_remote_unreadable, {m_url});
}

Result<std::optional<std::string>> RemoteFeed::live_manifest_bytes() {
    using Out = std::optional<std::string>;
    auto body = fetch_strict(m_transport, k_manifest_file, k_max_manifest_bytes, Exact::No);
    if (!body.ok()) {
        if (is_not_found(body.error())) return Out();
        return std::move(body).error().context(k_remote_unreadable, {m_url});
    }
    auto bytes = read_limited(*body, k_max_manifest_bytes);
    if (!bytes.ok()) return std::move(bytes).error().context(k_remote_unreadable, {m_url});
    return Out(std::move(bytes).value());
}

Status RemoteFeed::check_object(const Entry& entry) {
    // The lambda gathers every way to fail, so that the object's path, the file and the address
    // are added in one place.
    auto checked = [&]() -> Status {
        KBO_TRY_ASSIGN(BodyReader body, fetch_object(m_transport, entry));
        platform::Sha256 hash;
        std::vector<unsigned char> buffer(k_hash_chunk_bytes);
        uint64_t total = 0;
        for (;;) {
            KBO_TRY_ASSIGN(const size_t n, body.read(buffer));
            if (n == 0) break;
            total += n;
            // fetch_object bounds a declared length; a body without one may run on.
            if (total > entry.size) break;
            hash.update(std::span(buffer.data(), n));
        }
        // A body that ran on left the loop with total above entry.size, so the size comparison
        // already fails it and the incomplete hash does not matter.
        if (total != entry.size || hex_lower(hash.finish()) != entry.sha256)
            return Error::msg(k_checksum_or_size_wrong, {entry.path});
        return ok();
    }();
    if (!checked.ok())
        return std::move(checked).error().context(k_remote_object_bad, {feed_object_path(entry.sha256), entry.path, m_url});
    return ok();
}

// The result points into manifest.files, so the manifest must outlive it unchanged.
std::vector<const Entry*> distinct_objects(const Manifest& manifest, std::optional<uint64_t> sample) {
    std::unordered_set<std::string_view> seen;
    std::vector<const Entry*> order;
    for (const Entry& entry : manifest.files) {
        if (sample && order.size() >= *sample) break;
        // Digests A, B, A give the entries of A and B; a repeat does not use up the sample.
        if (seen.insert(entry.sha256).second) order.push_back(&entry);
    }
    return order;
}

}  // namespace kbo::release_tool
