#pragma once
// The release manifest: what a release consists of, and the structural rules a
// manifest must satisfy before anything in it is used.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/expected_content.h"
#include "manifest/layout.h"

namespace kbo {

namespace json {
class Value;
}

constexpr std::string_view k_manifest_invalid = "Ungültiges Manifest.";
constexpr std::string_view k_manifest_format_or_version = "Unbekanntes Format oder ungültige Version.";
constexpr std::string_view k_channel_invalid = "Ungültiger Kanalname.";
constexpr std::string_view k_channel_wrong = "Falscher Updatekanal.";
constexpr std::string_view k_validity_period_invalid = "Ungültiger Gültigkeitszeitraum.";
constexpr std::string_view k_too_many_files = "Zu viele Dateien.";
constexpr std::string_view k_file_size_invalid = "Ungültige Dateigröße für {}.";
constexpr std::string_view k_total_size_exceeded = "Gesamtgröße überschritten.";
constexpr std::string_view k_sha256_invalid = "Ungültiger SHA-256-Wert.";
constexpr std::string_view k_object_sizes_conflict = "Widersprüchliche Objektgrößen.";
constexpr std::string_view k_folder_name_ambiguous = "Mehrdeutiger Ordnername.";
constexpr std::string_view k_file_name_ambiguous = "Doppelter oder mehrdeutiger Dateiname.";
constexpr std::string_view k_required_files_missing = "Launcher, Spiel, Server oder Spieldaten fehlen.";

constexpr uint32_t k_manifest_format = 1;
constexpr size_t k_max_channel_bytes = 32;
constexpr uint64_t k_max_validity_seconds = 31'536'000;  // 365 days
constexpr size_t k_max_manifest_entries = 16'384;
constexpr uint64_t k_max_entry_size = 2'147'483'648;     // 2 GiB
constexpr uint64_t k_max_release_size = 8'589'934'592;   // 8 GiB

// Whether an argument of type T (as a forwarding reference deduces it) is a std::string
// that dies at the end of the full expression.
template <typename T>
concept is_temporary_string = std::is_same_v<std::remove_cvref_t<T>, std::string> && !std::is_lvalue_reference_v<T>;

// One file of a release, as views into the texts of the manifest that holds it (see
// ManifestFiles): an entry stays valid while that manifest, or a copy of it, lives.
struct Entry {
    std::string_view path;    // package path, "/"-separated
    uint64_t size = 0;        // exact size in bytes
    std::string_view sha256;  // 64 lower-case hex digits once validated

    Entry() = default;
    // Made of texts that outlive it; a temporary std::string would leave it dangling,
    // so that does not compile (an OwnedEntry holds texts of its own).
    template <typename Path, typename Digest>
        requires(!is_temporary_string<Path> && !is_temporary_string<Digest>)
    Entry(Path&& path_text, uint64_t size_bytes, Digest&& sha256_text)
        : path(std::string_view(path_text)), size(size_bytes), sha256(std::string_view(sha256_text)) {}

    // What the entry's file must hold, for the checks of files/hashing.h.
    operator ExpectedContent() const { return {path, size, sha256}; }

    bool operator==(const Entry&) const = default;
};

// An entry with texts of its own: what code that builds a release from its own strings
// (the publisher tool, tests) hands to a manifest, which copies the texts.
struct OwnedEntry {
    std::string path;
    uint64_t size = 0;
    std::string sha256;

    // The entry as views into this one, which must outlive them: never of a temporary.
    operator Entry() const& { return {path, size, sha256}; }
    operator Entry() const&& = delete;
    operator ExpectedContent() const& { return {path, size, sha256}; }
    operator ExpectedContent() const&& = delete;

    bool operator==(const OwnedEntry&) const = default;
};

// The files of a manifest and the texts their entries view. A parsed manifest keeps the
// bytes it was read from (shared by its copies, never changed) and points into them;
// only texts that are not in those bytes as they stand (decoded escapes, texts of built
// entries) are held one by one. A copy holds what it views; a move keeps every view.
class ManifestFiles {
public:
    using value_type = Entry;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = const_iterator;

    ManifestFiles() = default;
    ManifestFiles(std::initializer_list<OwnedEntry> entries);
    ManifestFiles(const ManifestFiles& other);
    ManifestFiles& operator=(const ManifestFiles& other);
    ManifestFiles(ManifestFiles&&) noexcept = default;
    ManifestFiles& operator=(ManifestFiles&&) noexcept = default;

    // Appends an entry with copies of its texts.
    void push_back(const Entry& entry);
    void push_back(const OwnedEntry& entry) { push_back(Entry{entry.path, entry.size, entry.sha256}); }
    // Removes the entries for which `drop(entry)` holds; their texts are kept until the
    // manifest goes.
    template <typename Predicate>
    void erase_if(Predicate drop) {
        std::erase_if(m_entries, drop);
    }
    void clear() { m_entries.clear(); }

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const Entry& operator[](size_t i) const { return m_entries[i]; }
    const Entry& front() const { return m_entries.front(); }
    const Entry& back() const { return m_entries.back(); }

    // The manifest bytes the entries were read from; empty for entries built in memory.
    std::string_view source() const { return m_source ? std::string_view(*m_source) : std::string_view(); }

    // Entries compare by their values, wherever their texts live.
    bool operator==(const ManifestFiles& other) const { return m_entries == other.m_entries; }

private:
    friend class ManifestReader;
    // `text` itself when it lies in the source bytes, else a copy held by this object.
    std::string_view keep(std::string_view text);

    std::vector<Entry> m_entries;
    std::shared_ptr<const std::string> m_source;
    std::deque<std::string> m_texts;  // a deque never moves its elements, so views stay
};

// A release as its manifest describes it; members in their JSON declaration order.
struct Manifest {
    uint32_t format = 0;
    std::string channel;
    uint64_t version = 0;
    uint64_t issued_at = 0;   // seconds since 1970-01-01 00:00:00 UTC
    uint64_t expires_at = 0;  // first second in which the manifest is no longer accepted
    ManifestFiles files;

    bool operator==(const Manifest&) const = default;
};

// Whether `channel` is 1 to 32 bytes of a-z, 0-9, '_' and '-'.
bool is_valid_channel_name(std::string_view channel);

// Reads the manifest bytes strictly: one JSON object (or the array form of the record)
// with exactly the six members, files as objects (or arrays) with exactly path, size
// and sha256. Values are not checked. Every reading error fails with "Ungültiges
// Manifest." over the reader's description of the problem and its position. The
// manifest keeps `bytes` (files.source()), and its entries view them.
Result<Manifest> parse_manifest(std::string bytes);

// The record mappings behind parse_manifest, for records that embed them; the results
// hold copies of their texts, so they outlive the document.
Result<OwnedEntry> read_entry(json::Value value);
Result<Manifest> read_manifest(json::Value value);

// The manifest as a publisher writes it: the record's members in declared order, two
// spaces per level, no final line feed. Fails only on text that is not UTF-8.
Result<std::string> manifest_text(const Manifest& manifest);

// Applies the structural rules in their fixed order (format and version, channel,
// validity period, entry count, then every entry, then the required files); the first
// broken rule decides the message. Pure: reads neither the clock nor the disk.
Status validate_manifest(const Manifest& manifest, std::string_view expected_channel);

}  // namespace kbo
