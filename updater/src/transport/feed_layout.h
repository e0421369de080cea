#pragma once
// The two operations the update run reads a feed with; the feed's names are in
// manifest/layout.h. The manifest is bounded by k_max_manifest_bytes, a signature must be
// exactly k_signature_bytes (manifest/release.h).

#include <cstdint>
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

// Fetches "chunks/{entry.sha256}", read up to chunk_index_limit(entry.size), and reads it
// with parse_chunk_index against the entry's size. The messages of fetch_strict,
// read_limited and parse_chunk_index apply; the digest is checked as by fetch_object.
Result<std::vector<Chunk>> fetch_chunk_index(FeedTransport& transport, const Entry& entry);

}  // namespace kbo
