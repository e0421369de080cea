#include "manifest/manifest.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/json_record.h"
#include "common/text.h"
#include "manifest/package_path.h"

namespace kbo {

namespace {

enum class NameKind { Folder, File };

// Names are compared as Windows compares them, ASCII letters without case. The index
// holds the name as first written (a view into the manifest, which outlives it), so
// that no folded copy of any path is made.
struct FoldedHash {
    size_t operator()(std::string_view text) const {
        // FNV-1a over the folded bytes.
        uint64_t h = 14695981039346656037ull;
        for (const char c : text) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        }
        return true;
    }
};
using NameIndex = std::unordered_map<std::string_view, NameKind, FoldedHash, FoldedEqual>;

}  // namespace

Result<Entry> read_entry(json::Value value) {
    static constexpr std::string_view k_members[] = {"path", "size", "sha256"};
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "Entry", k_members));
    Entry entry;
    KBO_TRY_ASSIGN(entry.path, record.read("path", json::read_string));
    KBO_TRY_ASSIGN(entry.size, record.read("size", json::read_u64));
    KBO_TRY_ASSIGN(entry.sha256, record.read("sha256", json::read_string));
    return entry;
}

namespace {

constexpr std::string_view k_manifest_members[] = {"format", "channel", "version", "issued_at", "expires_at", "files"};
constexpr std::size_t k_files_member = 5;

// The manifest record with its files read by `read_files`, a reader of the files value.
template <typename FilesReader>
Result<Manifest> read_manifest_with(json::Value value, FilesReader&& read_files) {
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "Manifest", k_manifest_members));
    Manifest manifest;
    KBO_TRY_ASSIGN(manifest.format, record.read("format", json::read_u32));
    KBO_TRY_ASSIGN(manifest.channel, record.read("channel", json::read_string));
    KBO_TRY_ASSIGN(manifest.version, record.read("version", json::read_u64));
    KBO_TRY_ASSIGN(manifest.issued_at, record.read("issued_at", json::read_u64));
    KBO_TRY_ASSIGN(manifest.expires_at, record.read("expires_at", json::read_u64));
    KBO_TRY_ASSIGN(manifest.files, record.read(k_manifest_members[k_files_member], read_files));
    return manifest;
}

// Reads the entries of the files array as the parser hands them over, so that a
// manifest of many entries never has all of them in the parsed document at once. It
// keeps what read_array would give: the entries, or the first entry's error.
class EntryCollector final : public json::ElementSink {
public:
    void take(json::Value element) override {
        if (m_error) return;
        Result<Entry> entry = read_entry(element);
        if (!entry.ok()) {
            m_error = std::move(entry).error();
            m_entries = {};
            return;
        }
        m_entries.push_back(std::move(entry).value());
    }
    // The files value as read_array would read it, once the parse is done.
    Result<std::vector<Entry>> files(json::Value value) {
        if (value.kind() != json::Kind::array) return value.invalid_type("a sequence");
        if (m_error) return *m_error;
        return std::move(m_entries);
    }

private:
    std::vector<Entry> m_entries;
    std::optional<Error> m_error;
};

}  // namespace

Result<Manifest> read_manifest(json::Value value) { return read_manifest_with(value, json::array_of(read_entry)); }

Result<Manifest> parse_manifest(std::string_view bytes) {
    EntryCollector collector;
    const json::StreamedArray files{k_manifest_members[k_files_member], k_files_member, &collector};
    auto doc = json::parse(bytes, files);
    if (!doc.ok()) return std::move(doc).error().context(k_manifest_invalid);
    auto manifest = read_manifest_with(doc->root(), [&collector](json::Value value) { return collector.files(value); });
    if (!manifest.ok()) return std::move(manifest).error().context(k_manifest_invalid);
    return manifest;
}

bool is_valid_channel_name(std::string_view channel) {
    if (channel.empty() || channel.size() > k_max_channel_bytes) return false;
    return std::all_of(channel.begin(), channel.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Status validate_manifest(const Manifest& manifest, std::string_view expected_channel) {
    if (manifest.format != k_manifest_format || manifest.version == 0) return Error::msg(k_manifest_format_or_version);
    if (!is_valid_channel_name(manifest.channel)) return Error::msg(k_channel_invalid);
    if (manifest.channel != expected_channel) return Error::msg(k_channel_wrong);
    if (manifest.expires_at <= manifest.issued_at || manifest.expires_at - manifest.issued_at > k_max_validity_seconds)
        return Error::msg(k_validity_period_invalid);
    if (manifest.files.size() > k_max_manifest_entries) return Error::msg(k_too_many_files);

    uint64_t total = 0;
    bool has_game_data = false;
    std::unordered_map<std::string_view, uint64_t> objects;
    NameIndex names;
    objects.reserve(manifest.files.size());
    // Every path adds itself and at most 15 folder prefixes, but releases mostly
    // share their folders; reserve for the files and let the folders grow the table.
    names.reserve(manifest.files.size() * 2);

    for (const Entry& entry : manifest.files) {
        KBO_TRY(check_package_path(entry.path));
        if (entry.size > k_max_entry_size || (entry.size == 0 && is_release_executable(entry.path)))
            return Error::msg(k_file_size_invalid, {entry.path});
        // At most 16384 entries of at most 2^31 bytes: the sum stays below 2^45.
        total += entry.size;
        if (total > k_max_release_size) return Error::msg(k_total_size_exceeded);
        if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_sha256_invalid);

        const auto [object, inserted] = objects.try_emplace(entry.sha256, entry.size);
        if (!inserted && object->second != entry.size) return Error::msg(k_object_sizes_conflict);

        if (entry.path.starts_with(k_assets_prefix)) has_game_data = true;

        const std::string_view path = entry.path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const std::string_view prefix = path.substr(0, slash);
            const auto [record, inserted] = names.try_emplace(prefix, NameKind::Folder);
            // The first spelling of a folder is the only one, and no file has its name.
            if (!inserted && (record->second != NameKind::Folder || record->first != prefix))
                return Error::msg(k_folder_name_ambiguous);
        }
        if (!names.try_emplace(path, NameKind::File).second) return Error::msg(k_file_name_ambiguous);
    }

    if (!has_game_data) return Error::msg(k_required_files_missing);
    for (std::string_view exe : k_release_executables) {
        if (!names.contains(exe)) return Error::msg(k_required_files_missing);
    }
    return ok();
}

Result<std::string> manifest_text(const Manifest& manifest) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const Entry& e : manifest.files) {
        nlohmann::ordered_json entry;
        entry["path"] = e.path;
        entry["size"] = e.size;
        entry["sha256"] = e.sha256;
        files.push_back(std::move(entry));
    }
    nlohmann::ordered_json j;
    j["format"] = manifest.format;
    j["channel"] = manifest.channel;
    j["version"] = manifest.version;
    j["issued_at"] = manifest.issued_at;
    j["expires_at"] = manifest.expires_at;
    j["files"] = std::move(files);
    return json::write_pretty(j);
}

}  // namespace kbo
