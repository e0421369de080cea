#include "install/chunked_fetch.h"

#include <algorithm>
#include <vector>

#include "files/hashing.h"
#include "manifest/chunks.h"
#include "transport/feed_layout.h"

namespace kbo {

namespace {

// A stretch of the object to write: copied from a local chunk (`local`, whose whole
// content must match `wanted`) or, without one, fetched.
struct Span {
    uint64_t from = 0;
    uint64_t end = 0;
    const Chunk* local = nullptr;
    const Chunk* wanted = nullptr;
};

bool by_digest(const Chunk& a, const Chunk& b) { return a.sha256 < b.sha256; }

// The local file is cut in reads of this size: large enough that the cutter's gear loop
// and the hash run over long stretches of bytes between reads.
constexpr size_t k_cut_read_bytes = 1024 * 1024;

// The chunks of the whole local file, ordered by digest; none when it cannot be read.
std::optional<std::vector<Chunk>> cut_local(platform::File& local, std::vector<unsigned char>& buffer) {
    ChunkCutter cutter;
    std::vector<Chunk> chunks;
    uint64_t offset = 0;
    for (;;) {
        const Result<size_t> n = local.read_at(offset, std::span(buffer).first(k_cut_read_bytes));
        if (!n.ok()) return std::nullopt;
        if (*n == 0) break;
        cutter.update(std::span(buffer).first(*n), chunks);
        offset += *n;
    }
    cutter.finish(chunks);
    std::sort(chunks.begin(), chunks.end(), by_digest);
    return chunks;
}

const Chunk* find_local(const std::vector<Chunk>& local, const Chunk& wanted) {
    const auto it = std::lower_bound(local.begin(), local.end(), wanted, by_digest);
    if (it == local.end() || it->sha256 != wanted.sha256 || it->length != wanted.length) return nullptr;
    return &*it;
}

// The object from `have` on as spans in order: each reused chunk alone, each run of
// missing chunks as one, a short reused run between two missing ones joined to them.
std::vector<Span> plan(const std::vector<Chunk>& index, const std::vector<Chunk>& local, uint64_t have) {
    std::vector<Span> spans;
    for (const Chunk& chunk : index) {
        const uint64_t end = chunk.offset + chunk.length;
        if (end <= have) continue;
        const uint64_t from = std::max(chunk.offset, have);
        const Chunk* found = find_local(local, chunk);
        if (found == nullptr && !spans.empty() && spans.back().local == nullptr) {
            spans.back().end = end;
        } else {
            spans.push_back(Span{from, end, found, &chunk});
        }
    }
    std::vector<Span> joined;
    for (size_t i = 0; i < spans.size();) {
        if (spans[i].local == nullptr) {
            joined.push_back(spans[i++]);
            continue;
        }
        size_t next = i;
        while (next < spans.size() && spans[next].local != nullptr) ++next;
        const uint64_t reused = spans[next - 1].end - spans[i].from;
        if (!joined.empty() && next < spans.size() && reused < k_reused_gap_fetched) {
            // joined.back() is the missing run before, spans[next] the one after.
            joined.back().end = spans[next].end;
            i = next + 1;
            continue;
        }
        joined.insert(joined.end(), spans.begin() + static_cast<std::ptrdiff_t>(i),
                      spans.begin() + static_cast<std::ptrdiff_t>(next));
        i = next;
    }
    return joined;
}

// Reads `out.size()` bytes from `offset`; false when the file ends first or fails.
bool read_exactly(platform::File& file, uint64_t offset, std::span<unsigned char> out) {
    while (!out.empty()) {
        const Result<size_t> n = file.read_at(offset, out);
        if (!n.ok() || *n == 0) return false;
        offset += *n;
        out = out.subspan(*n);
    }
    return true;
}

Status append(PartialObject& partial, std::span<const unsigned char> bytes) {
    KBO_TRY(partial.file.write_all(bytes));
    partial.hash.update(bytes);
    partial.have += bytes.size();
    return ok();
}

// Writes the local chunk of `span` when it still matches the digest it was reused for (the
// file may have changed since it was cut); false when it does not, so it is fetched.
Result<bool> copy_local(platform::File& local, const Span& span, std::vector<unsigned char>& buffer,
                        PartialObject& partial) {
    const std::span<unsigned char> chunk = std::span(buffer).first(span.wanted->length);
    if (!read_exactly(local, span.local->offset, chunk)) return false;
    platform::Sha256 hash;
    hash.update(chunk);
    if (hash.finish() != span.wanted->sha256) return false;
    KBO_TRY(append(partial, chunk.subspan(span.from - span.wanted->offset)));
    return true;
}

}  // namespace

Result<ChunkedFetch> fetch_by_chunks(FeedTransport& transport, const Entry& entry, platform::File& local,
                                     PartialObject partial) {
    // Without an index the object comes whole, exactly as if none had been asked for.
    Result<std::vector<Chunk>> index = fetch_chunk_index(transport, entry);
    if (!index.ok()) return ChunkedFetch{};
    std::vector<unsigned char> buffer(std::max<size_t>({k_cut_read_bytes, k_chunk_max_bytes, k_hash_chunk_bytes}));
    const std::optional<std::vector<Chunk>> local_chunks = cut_local(local, buffer);
    if (!local_chunks) return ChunkedFetch{};

    for (const Span& span : plan(*index, *local_chunks, partial.have)) {
        if (span.local != nullptr) {
            KBO_TRY_ASSIGN(const bool copied, copy_local(local, span, buffer, partial));
            if (copied) continue;
        }
        KBO_TRY_ASSIGN(BodyReader body, fetch_object_span(transport, entry, span.from, span.end - 1));
        if (!body.partial()) return ChunkedFetch{ChunkedFetch::Outcome::Whole, std::move(body)};
        for (;;) {
            KBO_TRY_ASSIGN(const size_t n, body.read(buffer));
            if (n == 0) break;
            KBO_TRY(append(partial, std::span(buffer).first(n)));
        }
        // The body's declared length is the span's, and a shorter body fails its read.
        if (partial.have != span.end) return Error::msg(k_server_unreachable);
    }
    return ChunkedFetch{ChunkedFetch::Outcome::Assembled, std::nullopt};
}

}  // namespace kbo
