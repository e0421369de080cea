#pragma once
// The chunk indexes of a feed: chunks/<sha256> beside objects/<sha256> for every object
// of at least k_chunk_index_min_object bytes, the record of the object's content-defined
// chunks (manifest/chunks.h) from which a launcher fetches only the chunks it lacks.
// An index is a hint, never signed: it is always cut again from its object, never from
// the release folder, and an object too small for one has none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/expected_content.h"
#include "feed_records.h"
#include "manifest/manifest.h"
#include "progress.h"

namespace kbo::release_tool {

constexpr std::string_view k_index_not_written = "cannot write the chunk index {}";
constexpr std::string_view k_index_wrong =
    "chunk index {} of {} does not match its object (remove it and run \"kbo-release index\")";
constexpr std::string_view k_index_unindexable = "cannot index the object {}";
constexpr std::string_view k_index_stopped = "indexing the feed {} stopped (the indexes written so far are complete)";

// Whether an object of `size` bytes gets a chunk index.
bool has_chunk_index(uint64_t size);

// chunks/<sha256> of the feed folder.
std::filesystem::path chunk_index_file(const std::filesystem::path& feed, std::string_view sha256);

// Cuts the object file at `object` into its chunk index, in one pass that also checks
// that the file holds exactly `expected`, with verify_file's messages.
Result<std::string> cut_chunk_index(const std::filesystem::path& object, const ExpectedContent& expected);

// What writing the indexes of a release did.
struct IndexCounts {
    size_t written = 0;
    size_t kept = 0;  // already on the feed: an index is named by its object's content
};

// Writes chunks/<sha256> for every distinct object of `manifest` that gets one and has
// none yet (or one of an earlier index version), each cut from the feed's object and
// replaced atomically; an existing index of the current version is kept, its content
// unread. The first failure ends the run ("cannot write the chunk index {path}"
// over its cause); the indexes written before it are whole.
Result<IndexCounts> write_chunk_indexes(const std::filesystem::path& feed, const Manifest& manifest,
                                        ProgressStyle style, std::ostream& progress_out);

// The verdict on one object and its index.
enum class IndexState { NotNeeded, Matches, Missing, Wrong };

// Checks the feed's object of `entry` as verify_file does (its errors are the result's)
// and, when the object gets an index, its index against one cut again in the same pass:
// an index that is not exactly that record (unreadable, too long or other bytes) is
// Wrong.
Result<IndexState> check_object_and_index(const std::filesystem::path& feed, const ExpectedContent& entry);

// "chunk index chunks/<sha256> of {name} does not match its object (remove it and run
// \"kbo-release index\")".
Error wrong_index(std::string_view sha256, std::string_view name);

// What index_feed did.
struct IndexReport {
    size_t objects = 0;          // objects that get an index
    size_t written = 0;          // indexes added
    size_t kept = 0;             // indexes already there
    uint64_t bytes_indexed = 0;  // the size of the objects cut
};

// Adds the missing chunk index of every object in objects/ that gets one, after
// checking that the object holds what its name says, and writes again an index of an
// earlier index version; the current indexes already there are kept. The caller holds the feed lock. Ends at the first object that cannot be cut
// ("cannot index the object objects/<sha256>" over its cause) or index not written.
Result<IndexReport> index_feed(const std::filesystem::path& feed, ProgressStyle style, std::ostream& progress_out);

// Removes (or, with GcMode::DryRun, only counts) every index named in `indexes` whose
// object is not in `objects_left`. Only regular files are removed; a failure ends the run.
Result<size_t> remove_orphan_indexes(const std::filesystem::path& feed, const std::vector<std::string>& indexes,
                                     const std::set<std::string, std::less<>>& objects_left, GcMode mode);

constexpr std::string_view k_index_help = R"(Usage: kbo-release index --feed DIR [--json]

Adds the chunk index chunks/<sha256> of every object of at least 1 MiB in the feed
folder that has none (or one of an earlier index version), for a feed published before
publish wrote them. Each object is read once: it must hold what its name says, and its
index is cut from it and written atomically. Current indexes already there are kept
("kbo-release verify" checks them). The feed lock keeps it from running while another
kbo-release run writes to the feed.

An index lists an object's content-defined chunks (2 KiB to 64 KiB, about 8.6 KiB on
average) with their sizes and SHA-256, in groups: a launcher that holds an older
version of a large file reads the lists of the groups that changed and fetches only the
chunks it lacks, with range requests. An index is not
signed; the launcher checks every byte against the signed manifest as before, and a
feed without indexes works as it always has.

Options:
  --feed DIR         the feed folder
  --json             report as JSON on standard output
)";

}  // namespace kbo::release_tool
