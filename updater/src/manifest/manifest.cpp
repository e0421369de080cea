#include "manifest/manifest.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

#include "common/json_record.h"
#include "common/text.h"
#include "manifest/package_path.h"

namespace kbo {

namespace {

enum class NameKind : uint8_t { Folder, File };

// Names are compared as Windows compares them, ASCII letters without case.
size_t folded_hash(std::string_view text) {
    // FNV-1a over the folded bytes.
    uint64_t h = 14695981039346656037ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
    return static_cast<size_t>(h);
}
bool folded_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A name as first written: the first `length` bytes of the path of the entry at
// `entry`, the whole path for a file. The index holds these eight bytes instead of the
// text, so a name costs a node of three words and no copy of any path (paths are far
// shorter than 2^16 bytes once check_package_path has passed).
struct Name {
    uint32_t entry;
    uint16_t length;
    NameKind kind;
};
// Hash and equality of names by their text, which they find in the manifest's files;
// a text can be looked up directly.
struct NameText {
    const ManifestFiles* files;
    std::string_view operator()(Name name) const { return (*files)[name.entry].path.substr(0, name.length); }
};
struct NameHash {
    using is_transparent = void;
    NameText text;
    size_t operator()(Name name) const { return folded_hash(text(name)); }
    size_t operator()(std::string_view name) const { return folded_hash(name); }
};
struct NameEqual {
    using is_transparent = void;
    NameText text;
    bool operator()(Name a, Name b) const { return folded_equal(text(a), text(b)); }
    bool operator()(std::string_view a, Name b) const { return folded_equal(a, text(b)); }
    bool operator()(Name a, std::string_view b) const { return folded_equal(text(a), b); }
};
using NameIndex = std::unordered_set<Name, NameHash, NameEqual>;

// The entries by object: an entry's position stands for its digest and size.
struct ObjectHash {
    const ManifestFiles* files;
    size_t operator()(uint32_t entry) const { return std::hash<std::string_view>{}((*files)[entry].sha256); }
};
struct ObjectEqual {
    const ManifestFiles* files;
    bool operator()(uint32_t a, uint32_t b) const { return (*files)[a].sha256 == (*files)[b].sha256; }
};
using ObjectIndex = std::unordered_set<uint32_t, ObjectHash, ObjectEqual>;

}  // namespace

ManifestFiles::ManifestFiles(std::initializer_list<OwnedEntry> entries) {
    m_entries.reserve(entries.size());
    for (const OwnedEntry& entry : entries) push_back(entry);
}

ManifestFiles::ManifestFiles(const ManifestFiles& other) : m_source(other.m_source) {
    m_entries.reserve(other.m_entries.size());
    for (const Entry& entry : other.m_entries) push_back(entry);
}

ManifestFiles& ManifestFiles::operator=(const ManifestFiles& other) {
    if (this != &other) *this = ManifestFiles(other);
    return *this;
}

void ManifestFiles::push_back(const Entry& entry) {
    const std::string_view path = keep(entry.path);
    m_entries.push_back(Entry{path, entry.size, keep(entry.sha256)});
}

std::string_view ManifestFiles::keep(std::string_view text) {
    if (text.empty()) return {};
    if (m_source) {
        const std::less_equal<const char*> before;
        const char* begin = m_source->data();
        if (before(begin, text.data()) && before(text.data() + text.size(), begin + m_source->size())) return text;
    }
    return m_texts.emplace_back(text);
}

// Builds the files of a parsed manifest: each text is a view into the manifest bytes
// where they hold it as it stands (no escape in it), else a decoded copy.
class ManifestReader {
public:
    explicit ManifestReader(std::string bytes) { m_files.m_source = std::make_shared<const std::string>(std::move(bytes)); }
    std::string_view bytes() const { return *m_files.m_source; }

    // A string value of the document as a text of these files.
    Result<std::string_view> read_text(json::Value value) {
        KBO_TRY_ASSIGN(const std::string_view text, json::read_text(value));
        const std::string_view source = bytes();
        // The text as written starts after the opening quote; it stands as it is when the
        // closing quote follows it and no escape lies in between.
        const size_t start = value.offset() + 1;
        if (start <= source.size() && source.size() - start > text.size()) {
            const std::string_view written = source.substr(start, text.size());
            if (source[start + text.size()] == '"' && written.find('\\') == std::string_view::npos && written == text)
                return written;
        }
        return std::string_view(m_files.m_texts.emplace_back(text));
    }
    void add(const Entry& entry) { m_files.m_entries.push_back(entry); }
    ManifestFiles take() { return std::move(m_files); }

private:
    ManifestFiles m_files;
};

namespace {

constexpr std::string_view k_entry_members[] = {"path", "size", "sha256"};

// The entry record with its texts read by `read_text`, a reader of string values.
template <typename TextReader>
Result<Entry> read_entry_with(json::Value value, TextReader&& read_text) {
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "Entry", k_entry_members));
    Entry entry;
    KBO_TRY_ASSIGN(entry.path, record.read("path", read_text));
    KBO_TRY_ASSIGN(entry.size, record.read("size", json::read_u64));
    KBO_TRY_ASSIGN(entry.sha256, record.read("sha256", read_text));
    return entry;
}

}  // namespace

Result<OwnedEntry> read_entry(json::Value value) {
    KBO_TRY_ASSIGN(const Entry entry, read_entry_with(value, json::read_text));
    return OwnedEntry{std::string(entry.path), entry.size, std::string(entry.sha256)};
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

Result<ManifestFiles> read_files(json::Value value) {
    KBO_TRY_ASSIGN(const std::vector<OwnedEntry> entries, json::read_array(value, read_entry));
    ManifestFiles files;
    for (const OwnedEntry& entry : entries) files.push_back(entry);
    return files;
}

// Reads the entries of the files array as the parser hands them over, so that a
// manifest of many entries never has all of them in the parsed document at once. It
// keeps what read_array would give: the entries, or the first entry's error.
class EntryCollector final : public json::ElementSink {
public:
    explicit EntryCollector(ManifestReader& reader) : m_reader(reader) {}
    void take(json::Value element) override {
        if (m_error) return;
        Result<Entry> entry =
            read_entry_with(element, [this](json::Value value) { return m_reader.read_text(value); });
        if (!entry.ok()) {
            m_error = std::move(entry).error();
            return;
        }
        m_reader.add(*entry);
    }
    // The files value as read_array would read it, once the parse is done.
    Result<ManifestFiles> files(json::Value value) {
        if (value.kind() != json::Kind::array) return value.invalid_type("a sequence");
        if (m_error) return *m_error;
        return m_reader.take();
    }

private:
    ManifestReader& m_reader;
    std::optional<Error> m_error;
};

}  // namespace

Result<Manifest> read_manifest(json::Value value) { return read_manifest_with(value, read_files); }

Result<Manifest> parse_manifest(std::string bytes) {
    ManifestReader reader(std::move(bytes));
    EntryCollector collector(reader);
    const json::StreamedArray files{k_manifest_members[k_files_member], k_files_member, &collector};
    auto doc = json::parse(reader.bytes(), files);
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

    const ManifestFiles& files = manifest.files;
    uint64_t total = 0;
    bool has_game_data = false;
    ObjectIndex objects(files.size(), ObjectHash{&files}, ObjectEqual{&files});
    // Every path adds itself and at most 15 folder prefixes, but releases mostly
    // share their folders; room for the files, and the folders grow the table.
    NameIndex names(files.size() * 2, NameHash{{&files}}, NameEqual{{&files}});

    for (size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        const auto position = static_cast<uint32_t>(i);
        KBO_TRY(check_package_path(entry.path));
        if (entry.size > k_max_entry_size || (entry.size == 0 && is_release_executable(entry.path)))
            return Error::msg(k_file_size_invalid, {entry.path});
        // At most 16384 entries of at most 2^31 bytes: the sum stays below 2^45.
        total += entry.size;
        if (total > k_max_release_size) return Error::msg(k_total_size_exceeded);
        if (!is_lower_hex(entry.sha256, k_sha256_hex_digits)) return Error::msg(k_sha256_invalid);

        const auto [object, inserted] = objects.insert(position);
        if (!inserted && files[*object].size != entry.size) return Error::msg(k_object_sizes_conflict);

        if (entry.path.starts_with(k_assets_prefix)) has_game_data = true;

        const std::string_view path = entry.path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const auto [record, inserted] = names.insert(Name{position, static_cast<uint16_t>(slash), NameKind::Folder});
            // The first spelling of a folder is the only one, and no file has its name.
            if (!inserted && (record->kind != NameKind::Folder || names.hash_function().text(*record) != path.substr(0, slash)))
                return Error::msg(k_folder_name_ambiguous);
        }
        if (!names.insert(Name{position, static_cast<uint16_t>(path.size()), NameKind::File}).second)
            return Error::msg(k_file_name_ambiguous);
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
        entry["path"] = std::string(e.path);
        entry["size"] = e.size;
        entry["sha256"] = std::string(e.sha256);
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
