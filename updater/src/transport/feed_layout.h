#pragma once
// The two operations the update run reads a feed with; the feed's names are in
// manifest/layout.h. The manifest is bounded by k_max_manifest_bytes, a signature must be
// exactly k_signature_bytes (manifest/release.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manifest/chunks.h"
#include "manifest/layout.h"
#include "manifest/manifest.h"
#include "manifest/release.h"
#include "manifest/signature.h"
#include "transport/feed_transport.h"

namespace kbo {

inline constexpr std::string_view k_invalid_object_id = "Ungültige Objektkennung.";

// Fetches the feed's manifest, then the signature named after the manifest's digest,
// and verifies both with verify_manifest against `key` and `channel`. The messages of
// fetch_strict, read_limited and verify_manifest apply; nothing is kept on failure.
// `known`, when given, is a manifest verified against the same key and channel: a feed
// that serves exactly its bytes and signature gives a copy of it, and such a body is
// compared as it arrives instead of being kept a second time.
Result<VerifiedManifest> fetch_manifest(FeedTransport& transport, const VerifyingKey& key, std::string_view channel,
                                        const VerifiedManifest* known = nullptr);

// Fetches "objects/{entry.sha256}" with the entry's size as its exact bound and returns
// the body for stream_verified; with `from` above 0 it asks for the object's bytes from
// there on (fetch_strict), and the body's start() says whether the rest or the whole
// came. A digest that is not 64 lower-case hex digits fails with "Ungültige
// Objektkennung." before any request.
Result<BodyReader> fetch_object(FeedTransport& transport, const Entry& entry, uint64_t from = 0);

// Fetches the bytes `from` to `to` (both included) of the entry's object with one range
// request (fetch_strict): the body's partial() says whether the span or the whole object
// came. The digest is checked as by fetch_object.
Result<BodyReader> fetch_object_span(FeedTransport& transport, const Entry& entry, uint64_t from, uint64_t to);

// The first bytes of an object's chunk index (manifest/chunks.h) and the size of the
// whole index, as a range request of "chunks/{entry.sha256}" learns them.
struct ChunkIndexStart {
    std::string bytes;
    uint64_t index_size = 0;
};

// Asks for the bytes 0 to `length` - 1 of the entry's chunk index, of at most
// chunk_index_limit(entry.size) bytes (`length` no more than that): a 206 gives them, or
// the whole of a smaller index, and its size. A 200 (a server without ranges, whose
// objects would come whole as well) gives none, its body unread. The messages of
// fetch_strict and read_limited apply; the digest is checked as by fetch_object.
Result<std::optional<ChunkIndexStart>> fetch_chunk_index_start(FeedTransport& transport, const Entry& entry,
                                                               uint64_t length);

// The bytes `from` to `to` (both included) of the entry's chunk index of `index_size`
// bytes, with one range request; a 200 fails with "Unerwartete HTTP-Antwort.
// Weiterleitungen sind gesperrt.", its body unread.
Result<std::string> fetch_chunk_index_span(FeedTransport& transport, const Entry& entry, uint64_t index_size,
                                           uint64_t from, uint64_t to);

}  // namespace kbo
