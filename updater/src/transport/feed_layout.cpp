#include "transport/feed_layout.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "files/safe_files.h"

namespace kbo {

namespace {
Result<std::string> fetch_whole(FeedTransport& transport, std::string_view path, uint64_t bound, Exact exact) {
    KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, path, bound, exact));
    return read_limited(body, bound);
}
}  // namespace

namespace {

// What arrived before the first byte that differed from a known body (views into the
// known bytes and into the piece that differed), then the rest of the body: the body as
// read_limited reads it, as if nothing had been compared. No `rest` when the body has
// ended already.
class ResumedSource final : public ByteSource {
public:
    ResumedSource(std::string_view same, std::string_view piece, ByteSource* rest)
        : m_parts{same, piece}, m_rest(rest) {}
    Result<size_t> read(std::span<unsigned char> buffer) override {
        for (std::string_view& part : m_parts) {
            if (part.empty()) continue;
            const size_t n = std::min(buffer.size(), part.size());
            std::copy_n(part.data(), n, buffer.data());
            part.remove_prefix(n);
            return n;
        }
        return m_rest != nullptr ? m_rest->read(buffer) : Result<size_t>(size_t{0});
    }
    uint64_t size_hint() const override {
        return m_parts[0].size() + m_parts[1].size() + (m_rest != nullptr ? m_rest->size_hint() : 0);
    }

private:
    std::string_view m_parts[2];
    ByteSource* m_rest;
};

// The body, or none when it is exactly `known`. Compared piece by piece as it arrives,
// so that a body equal to `known` is never held; from the first difference on it is
// read as read_limited reads it, with its limit and messages.
Result<std::optional<std::string>> read_unless_known(ByteSource& body, std::string_view known, uint64_t limit) {
    constexpr size_t k_piece = 64 * 1024;
    std::vector<unsigned char> piece(k_piece);
    size_t same = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, body.read(piece));
        const std::string_view got(reinterpret_cast<const char*>(piece.data()), n);
        if (n == 0 && same == known.size()) return std::optional<std::string>();
        // A body that ends early, goes on longer or differs is read whole after all.
        if (n == 0 || known.substr(same, n) != got) {
            ResumedSource resumed(known.substr(0, same), got, n == 0 ? nullptr : &body);
            KBO_TRY_ASSIGN(std::string content, read_limited(resumed, limit));
            return std::optional<std::string>(std::move(content));
        }
        same += n;
    }
}

}  // namespace

Result<VerifiedManifest> fetch_manifest(FeedTransport& transport, const VerifyingKey& key, std::string_view channel,
                                        const VerifiedManifest* known) {
    std::optional<std::string> manifest;  // none: exactly the known manifest's bytes
    if (known == nullptr) {
        KBO_TRY_ASSIGN(std::string fetched, fetch_whole(transport, k_manifest_file, k_max_manifest_bytes, Exact::No));
        manifest = std::move(fetched);
    } else {
        KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, k_manifest_file, k_max_manifest_bytes, Exact::No));
        KBO_TRY_ASSIGN(manifest, read_unless_known(body, known->manifest_bytes(), k_max_manifest_bytes));
    }
    // A release's id is the digest of its manifest's exact bytes.
    const std::string id = manifest ? sha256_hex(*manifest) : known->id.sha256;
    KBO_TRY_ASSIGN(std::string signature, fetch_whole(transport, feed_signature_path(id), k_max_signature_bytes, Exact::Yes));
    // The same bytes and signature verify to the same manifest under the same key and
    // channel; that one is at hand already.
    if (!manifest && signature == known->signature) return *known;
    return verify_manifest(manifest ? std::move(*manifest) : std::string(known->manifest_bytes()), std::move(signature),
                           key, channel);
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

Result<std::optional<ChunkIndexStart>> fetch_chunk_index_start(FeedTransport& transport, const Entry& entry,
                                                               uint64_t length) {
    if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_invalid_object_id);
    const uint64_t limit = chunk_index_limit(entry.size);
    const ByteRange range{0, limit, length - 1, WholeSize::AtMost};
    KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, feed_chunk_index_path(entry.sha256), limit, Exact::No, range));
    if (!body.partial()) return std::optional<ChunkIndexStart>();
    const uint64_t index_size = body.whole_size();
    KBO_TRY_ASSIGN(std::string bytes, read_limited(body, length));
    return std::optional<ChunkIndexStart>(ChunkIndexStart{std::move(bytes), index_size});
}

Result<std::string> fetch_chunk_index_span(FeedTransport& transport, const Entry& entry, uint64_t index_size,
                                           uint64_t from, uint64_t to) {
    if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_invalid_object_id);
    KBO_TRY_ASSIGN(BodyReader body, fetch_strict(transport, feed_chunk_index_path(entry.sha256), index_size, Exact::Yes,
                                                 ByteRange{from, index_size, to}));
    if (!body.partial()) return Error::msg(k_unexpected_http_response);
    return read_limited(body, to - from + 1);
}

}  // namespace kbo
