#include "install/chunked_fetch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "files/hashing.h"
#include "manifest/chunks.h"
#include "transport/feed_layout.h"

namespace kbo {

namespace {

// The local file is cut in reads of this size: large enough that the cutter's scan and
// the hash run over long stretches of bytes between reads.
constexpr size_t k_cut_read_bytes = 1024 * 1024;

// The first request for an index asks for its head and group records, which are needed
// whole, with room for about 1.4 times the groups an object of its size has on average
// (64 chunks of about 8.6 KiB a group), and for at least 64 KiB, but never for more than
// the smallest index of the object has (chunk_index_least): so that a server is never
// asked for bytes past the end of a well-formed index.
constexpr uint64_t k_index_start_min_bytes = 64 * 1024;
constexpr uint64_t k_group_bytes_guess = 384 * 1024;
// Chunk records of changed groups asked for in one request at most (7,281 chunks).
constexpr uint64_t k_records_request_bytes = 256 * 1024;
// The most groups held of an index and of the local file (1.25 MiB of group records): a
// 2 GiB file of ordinary content has about 4,000. Only content that ends a group after
// nearly every chunk has more, and its object then comes whole rather than costing the
// launcher tens of megabytes.
constexpr uint64_t k_groups_held_most = 32 * 1024;

using Digest = std::array<unsigned char, 32>;

uint64_t prefix_of(const Digest& digest) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, digest.data(), sizeof(prefix));
    return prefix;
}

Digest sha256_of(std::span<const unsigned char> bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// The local file's chunks, held compactly (a 2 GiB file has about 250,000): where each
// starts and the first 8 bytes of its digest, which find candidates; a candidate is read
// again and hashed whole before it counts. Its groups with their full digests.
class LocalChunks {
public:
    uint64_t start(uint64_t chunk) const { return m_starts[chunk]; }
    uint64_t length(uint64_t chunk) const { return m_starts[chunk + 1] - m_starts[chunk]; }
    uint64_t prefix(uint64_t chunk) const { return m_prefixes[chunk]; }

    // A local chunk of the wanted chunk's length whose digest begins as the wanted's.
    std::optional<uint64_t> find(const Chunk& wanted) const {
        const uint64_t prefix = prefix_of(wanted.sha256);
        auto it = std::lower_bound(m_by_prefix.begin(), m_by_prefix.end(), prefix,
                                   [this](uint32_t chunk, uint64_t p) { return m_prefixes[chunk] < p; });
        for (; it != m_by_prefix.end() && m_prefixes[*it] == prefix; ++it) {
            if (length(*it) == wanted.length) return *it;
        }
        return std::nullopt;
    }

    // The local group with the wanted group's digest, count and length.
    const ChunkGroup* find_group(const ChunkGroup& wanted) const {
        auto it = std::lower_bound(m_groups.begin(), m_groups.end(), wanted.sha256,
                                   [](const ChunkGroup& g, const Digest& d) { return g.sha256 < d; });
        if (it == m_groups.end() || it->sha256 != wanted.sha256 || it->count != wanted.count ||
            it->length != wanted.length) {
            return nullptr;
        }
        return &*it;
    }

    // The chunks of the whole local file; none when it cannot be read, or has more chunks
    // than can be numbered or more groups than are held.
    static std::optional<LocalChunks> cut(platform::File& local, std::vector<unsigned char>& buffer) {
        LocalChunks out;
        ChunkCutter cutter;
        ChunkGrouper grouper;
        std::vector<Chunk> chunks;
        out.m_starts.push_back(0);
        uint64_t offset = 0;
        for (bool more = true; more;) {
            const Result<size_t> n = local.read_at(offset, std::span(buffer).first(k_cut_read_bytes));
            if (!n.ok()) return std::nullopt;
            more = *n > 0;
            if (more) {
                cutter.update(std::span(buffer).first(*n), chunks);
                offset += *n;
            } else {
                cutter.finish(chunks);
            }
            for (const Chunk& chunk : chunks) {
                out.m_starts.push_back(chunk.offset + chunk.length);
                out.m_prefixes.push_back(prefix_of(chunk.sha256));
                grouper.add(chunk, out.m_groups);
            }
            chunks.clear();
            if (out.m_prefixes.size() > UINT32_MAX || out.m_groups.size() > k_groups_held_most) return std::nullopt;
        }
        grouper.finish(out.m_groups);
        out.m_by_prefix.resize(out.m_prefixes.size());
        for (uint32_t i = 0; i < out.m_by_prefix.size(); ++i) out.m_by_prefix[i] = i;
        std::sort(out.m_by_prefix.begin(), out.m_by_prefix.end(),
                  [&out](uint32_t a, uint32_t b) { return out.m_prefixes[a] < out.m_prefixes[b]; });
        std::sort(out.m_groups.begin(), out.m_groups.end(),
                  [](const ChunkGroup& a, const ChunkGroup& b) { return a.sha256 < b.sha256; });
        return out;
    }

private:
    std::vector<uint64_t> m_starts;  // one more than chunks: the last is the file's end
    std::vector<uint64_t> m_prefixes;
    std::vector<uint32_t> m_by_prefix;
    std::vector<ChunkGroup> m_groups;  // ordered by digest
};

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

// Writes the object in order into the partial: local chunks as they are taken, missing
// stretches gathered while they adjoin and fetched with one range request each before
// the next local chunk is written (or at the end).
class Assembly {
public:
    Assembly(FeedTransport& transport, const Entry& entry, platform::File& local, PartialObject partial,
             const LocalChunks& cut, std::vector<unsigned char>& buffer)
        : m_transport(transport),
          m_entry(entry),
          m_local(local),
          m_partial(partial),
          m_cut(cut),
          m_buffer(buffer),
          m_body_buffer(k_hash_chunk_bytes) {}

    uint64_t have() const { return m_partial.have; }
    // The answer that came whole to a range request, once one did.
    std::optional<BodyReader>& whole() { return m_whole; }

    // The chunks of a local group that has the same digest as the object's group at
    // `offset`: each read again and written when its digest still begins as it did when
    // it was cut, fetched otherwise. A local group is one stretch of the file, so as many
    // of its chunks as the buffer holds are read at once and written in runs.
    Status take_group(const ChunkGroup& same, uint64_t offset) {
        const uint64_t last = same.first_chunk + same.count;
        for (uint64_t chunk = same.first_chunk; chunk < last && !m_whole;) {
            uint64_t size = 0;
            uint64_t batch_end = chunk;
            while (batch_end < last && size + m_cut.length(batch_end) <= m_buffer.size()) size += m_cut.length(batch_end++);
            const std::span<unsigned char> bytes = std::span(m_buffer).first(size);
            const bool read = read_exactly(m_local, m_cut.start(chunk), bytes);
            // The checked chunks not written yet: from `run` in `bytes`, at `run_offset`.
            uint64_t run = 0;
            uint64_t run_offset = offset;
            for (uint64_t at = 0; chunk < batch_end; ++chunk) {
                const uint64_t length = m_cut.length(chunk);
                const uint64_t end = offset + length;
                const bool unchanged = read && prefix_of(sha256_of(bytes.subspan(at, length))) == m_cut.prefix(chunk);
                if (end <= have() || !unchanged) {
                    if (at > run) KBO_TRY(write_local(bytes.subspan(run, at - run), run_offset));
                    if (end > have()) KBO_TRY(add_missing(std::max(offset, have()), end));
                    if (m_whole) return ok();
                    run = at + length;
                    run_offset = end;
                }
                at += length;
                offset = end;
            }
            if (size > run) KBO_TRY(write_local(bytes.subspan(run, size - run), run_offset));
        }
        return ok();
    }

    // Chunks of the object's changed groups, with their records: each one found locally is
    // taken when its bytes, read again, have its digest; missing runs and local runs
    // shorter than k_reused_gap_fetched between two of them are fetched.
    Status take_chunks(const std::vector<Chunk>& chunks) {
        std::vector<std::optional<uint64_t>> found(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) found[i] = m_cut.find(chunks[i]);
        for (size_t i = 0; i < chunks.size() && !m_whole;) {
            size_t next = i;
            while (next < chunks.size() && found[next]) ++next;
            const bool between_missing = next > i && i > 0 && next < chunks.size();
            const uint64_t reused = next > i ? chunks[next - 1].offset + chunks[next - 1].length - chunks[i].offset : 0;
            if (between_missing && reused < k_reused_gap_fetched) {
                for (size_t j = i; j < next; ++j) found[j].reset();
            }
            if (!found[i]) {
                KBO_TRY(take_missing(chunks[i]));
                ++i;
                continue;
            }
            for (; i < next && !m_whole; ++i) KBO_TRY(take_local(chunks[i], *found[i]));
        }
        return ok();
    }

    // Fetches what is still gathered.
    Status finish() { return fetch_missing(); }

private:
    Status take_missing(const Chunk& chunk) {
        const uint64_t end = chunk.offset + chunk.length;
        if (end <= have()) return ok();
        return add_missing(std::max(chunk.offset, have()), end);
    }

    Status take_local(const Chunk& wanted, uint64_t chunk) {
        const uint64_t end = wanted.offset + wanted.length;
        if (end <= have()) return ok();
        const std::span<unsigned char> bytes = std::span(m_buffer).first(wanted.length);
        if (read_exactly(m_local, m_cut.start(chunk), bytes) && sha256_of(bytes) == wanted.sha256) {
            return write_local(bytes, wanted.offset);
        }
        return add_missing(std::max(wanted.offset, have()), end);
    }

    // The local bytes of the object from `offset`, after what was gathered before them.
    Status write_local(std::span<const unsigned char> bytes, uint64_t offset) {
        KBO_TRY(fetch_missing());
        if (m_whole) return ok();
        return append(bytes.subspan(have() - offset));
    }

    Status add_missing(uint64_t from, uint64_t end) {
        if (m_missing_end != 0 && m_missing_end == from) {
            m_missing_end = end;
            return ok();
        }
        KBO_TRY(fetch_missing());
        m_missing_from = from;
        m_missing_end = end;
        return ok();
    }

    Status fetch_missing() {
        if (m_missing_end == 0 || m_whole) return ok();
        const uint64_t from = m_missing_from;
        const uint64_t end = m_missing_end;
        m_missing_end = 0;
        KBO_TRY_ASSIGN(BodyReader body, fetch_object_span(m_transport, m_entry, from, end - 1));
        if (!body.partial()) {
            m_whole = std::move(body);
            return ok();
        }
        for (;;) {
            KBO_TRY_ASSIGN(const size_t n, body.read(m_body_buffer));
            if (n == 0) break;
            KBO_TRY(append(std::span(m_body_buffer).first(n)));
        }
        // The body's declared length is the span's, and a shorter body fails its read.
        if (have() != end) return Error::msg(k_server_unreachable);
        return ok();
    }

    Status append(std::span<const unsigned char> bytes) {
        KBO_TRY(m_partial.file.write_all(bytes));
        m_partial.hash.update(bytes);
        m_partial.have += bytes.size();
        return ok();
    }

    FeedTransport& m_transport;
    const Entry& m_entry;
    platform::File& m_local;
    PartialObject m_partial;
    const LocalChunks& m_cut;
    std::vector<unsigned char>& m_buffer;     // a local chunk, while it is checked and written
    std::vector<unsigned char> m_body_buffer;  // a fetched stretch, as it arrives
    uint64_t m_missing_from = 0;
    uint64_t m_missing_end = 0;  // 0: nothing gathered
    std::optional<BodyReader> m_whole;
};

// The index's head and group records; none when the feed has no index the launcher can
// read (any failure: the object then comes whole, as without an index).
struct IndexStart {
    ChunkIndexStart start;
    ChunkIndexHead head;
    std::vector<ChunkGroup> groups;
};

std::optional<IndexStart> read_index_start(FeedTransport& transport, const Entry& entry) {
    const uint64_t wanted = std::max(k_index_start_min_bytes,
                                     k_chunk_index_header_bytes +
                                         k_chunk_group_record_bytes * (entry.size / k_group_bytes_guess + 2));
    Result<std::optional<ChunkIndexStart>> fetched =
        fetch_chunk_index_start(transport, entry, std::min(wanted, chunk_index_least(entry.size)));
    if (!fetched.ok() || !*fetched) return std::nullopt;
    IndexStart out{std::move(**fetched), {}, {}};
    const auto bytes = [&out] {
        return std::span(reinterpret_cast<const unsigned char*>(out.start.bytes.data()), out.start.bytes.size());
    };
    Result<ChunkIndexHead> head = parse_chunk_index_head(bytes(), out.start.index_size, entry.size);
    if (!head.ok() || head->groups > k_groups_held_most) return std::nullopt;
    out.head = *head;
    if (out.start.bytes.size() < out.head.groups_end()) {
        Result<std::string> rest = fetch_chunk_index_span(transport, entry, out.start.index_size, out.start.bytes.size(),
                                                          out.head.groups_end() - 1);
        if (!rest.ok()) return std::nullopt;
        out.start.bytes += *rest;
    }
    Result<std::vector<ChunkGroup>> groups =
        parse_chunk_groups(bytes().subspan(k_chunk_index_header_bytes, out.head.groups_end() - k_chunk_index_header_bytes),
                           out.head, entry.size);
    if (!groups.ok()) return std::nullopt;
    out.groups = std::move(groups).value();
    return out;
}

// The chunk records of `groups` (consecutive): what of them the index's first bytes hold,
// the rest with one range request.
Result<std::vector<Chunk>> read_records(FeedTransport& transport, const Entry& entry, const IndexStart& index,
                                        std::span<const ChunkGroup> groups) {
    const uint64_t from = index.head.records_at(groups.front().first_chunk);
    const uint64_t end = index.head.records_at(groups.back().first_chunk + groups.back().count);
    const std::string_view start = index.start.bytes;
    std::string fetched;
    std::string_view records;
    if (end <= start.size()) {
        records = start.substr(from, end - from);
    } else {
        const uint64_t held = std::max<uint64_t>(from, start.size());
        if (from < held) fetched = start.substr(from, held - from);
        KBO_TRY_ASSIGN(const std::string rest,
                       fetch_chunk_index_span(transport, entry, index.start.index_size, held, end - 1));
        fetched += rest;
        records = fetched;
    }
    return parse_chunk_records({reinterpret_cast<const unsigned char*>(records.data()), records.size()}, groups,
                               entry.size);
}

}  // namespace

Result<ChunkedFetch> fetch_by_chunks(FeedTransport& transport, const Entry& entry, platform::File& local,
                                     PartialObject partial) {
    // Without an index the object comes whole, exactly as if none had been asked for.
    const std::optional<IndexStart> index = read_index_start(transport, entry);
    if (!index) return ChunkedFetch{};
    std::vector<unsigned char> buffer(std::max<size_t>(k_cut_read_bytes, k_chunk_max_bytes));
    const std::optional<LocalChunks> cut = LocalChunks::cut(local, buffer);
    if (!cut) return ChunkedFetch{};

    Assembly assembly(transport, entry, local, partial, *cut, buffer);
    const std::vector<ChunkGroup>& groups = index->groups;
    for (size_t g = 0; g < groups.size() && !assembly.whole();) {
        if (groups[g].offset + groups[g].length <= assembly.have()) {
            ++g;
            continue;
        }
        if (const ChunkGroup* same = cut->find_group(groups[g])) {
            KBO_TRY(assembly.take_group(*same, groups[g].offset));
            ++g;
            continue;
        }
        // A run of changed groups, as far as one request for their records goes.
        size_t end = g + 1;
        uint64_t records = uint64_t{groups[g].count} * k_chunk_record_bytes;
        while (end < groups.size() && cut->find_group(groups[end]) == nullptr &&
               records + uint64_t{groups[end].count} * k_chunk_record_bytes <= k_records_request_bytes) {
            records += uint64_t{groups[end].count} * k_chunk_record_bytes;
            ++end;
        }
        Result<std::vector<Chunk>> chunks =
            read_records(transport, entry, *index, std::span(groups).subspan(g, end - g));
        if (!chunks.ok()) {
            // The index ends here; the partial holds a prefix of the object, which the
            // whole object's fetch continues from.
            return ChunkedFetch{};
        }
        KBO_TRY(assembly.take_chunks(*chunks));
        g = end;
    }
    KBO_TRY(assembly.finish());
    if (assembly.whole()) return ChunkedFetch{ChunkedFetch::Outcome::Whole, std::move(assembly.whole())};
    return ChunkedFetch{ChunkedFetch::Outcome::Assembled, std::nullopt};
}

}  // namespace kbo
