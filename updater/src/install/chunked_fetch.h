#pragma once
// Fetching what changed in an object: the parts of a local file that its chunk index
// (manifest/chunks.h) names are copied from disk, the rest comes in range requests, and
// the object is assembled in order into its partial file. The index is only a hint: the
// caller still checks the assembled object against its entry's digest.

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "transport/feed_transport.h"

namespace kbo {

// A reused stretch shorter than this between two missing ones is fetched with them in one
// range: a round trip on a home link (40 ms at 50 Mbit/s, about 250 KB) costs more than
// fetching it.
inline constexpr uint64_t k_reused_gap_fetched = 64 * 1024;

// How fetch_by_chunks ended, when it did not fail.
struct ChunkedFetch {
    enum class Outcome {
        NoIndex,    // no usable index, or none from some point on: the partial holds a prefix
                    // of the object (perhaps longer than before), which the whole fetch continues
        Assembled,  // the partial holds the object's size in bytes, every one fed to the hash
        Whole,      // a range was answered with the whole object: `whole` is that answer
    };
    Outcome outcome = Outcome::NoIndex;
    std::optional<BodyReader> whole;
};

// What fetch_by_chunks works on: the object's partial file, open with its position at
// its end, of which the first `have` bytes are the object's prefix and went into `hash`.
struct PartialObject {
    platform::File& file;
    platform::Sha256& hash;
    uint64_t& have;
};

// Fills `partial` up to entry.size bytes from `local` and the feed, when the feed has a
// chunk index for the entry. The index is read in parts with range requests: its head and
// group records first (any failure, a 404 or a server that answers with the whole file
// included, is NoIndex with nothing written, as is a local file that cannot be read
// whole; so is an index or a local file of more than 32,768 groups, which ordinary
// content of the largest file size does not come near). The local file is cut and grouped as the index is; a group of the object whose
// digest a local group has is taken from there, chunk by chunk, each read again and
// checked against what was cut. For the other groups their chunk records are fetched
// (neighbouring groups together) and checked against the group's digest; a chunk of
// theirs is copied from `local` when a local chunk has its length and digest (read again
// and hashed before it is written), and fetched otherwise: neighbouring missing chunks,
// and reused stretches shorter than k_reused_gap_fetched between them, in one range
// request each, one after another. Records that cannot be had or read end the index
// there (NoIndex). `have` and `hash` follow every byte written, so on a failure (the
// transport's or the disk's error, returned) the partial holds a prefix of the assembly
// that a later call continues from. A range answered with the whole object ends the
// assembly with Whole; the partial is then as it was before that request.
Result<ChunkedFetch> fetch_by_chunks(FeedTransport& transport, const Entry& entry, platform::File& local,
                                     PartialObject partial);

}  // namespace kbo
