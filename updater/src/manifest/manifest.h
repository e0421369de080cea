#pragma once
// The release manifest: what a release consists of, and the structural rules a
// manifest must satisfy before anything in it is used.

#include <cstdint>
#include <string>
#include <string_view>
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

// One file of a release.
struct Entry {
    std::string path;    // package path, "/"-separated
    uint64_t size = 0;   // exact size in bytes
    std::string sha256;  // 64 lower-case hex digits once validated

    // What the entry's file must hold, for the checks of files/hashing.h; a view into
    // this entry.
    operator ExpectedContent() const { return {path, size, sha256}; }

    bool operator==(const Entry&) const = default;
};

// A release as its manifest describes it; members in their JSON declaration order.
struct Manifest {
    uint32_t format = 0;
    std::string channel;
    uint64_t version = 0;
    uint64_t issued_at = 0;   // seconds since 1970-01-01 00:00:00 UTC
    uint64_t expires_at = 0;  // first second in which the manifest is no longer accepted
    std::vector<Entry> files;

    bool operator==(const Manifest&) const = default;
};

// Whether `channel` is 1 to 32 bytes of a-z, 0-9, '_' and '-'.
bool is_valid_channel_name(std::string_view channel);

// Reads the manifest bytes strictly: one JSON object (or the array form of the record)
// with exactly the six members, files as objects (or arrays) with exactly path, size
// and sha256. Values are not checked. Every reading error fails with "Ungültiges
// Manifest." over the reader's description of the problem and its position.
Result<Manifest> parse_manifest(std::string_view bytes);

// The record mappings behind parse_manifest, for records that embed them.
Result<Entry> read_entry(json::Value value);
Result<Manifest> read_manifest(json::Value value);

// The manifest as a publisher writes it: the record's members in declared order, two
// spaces per level, no final line feed. Fails only on text that is not UTF-8.
Result<std::string> manifest_text(const Manifest& manifest);

// Applies the structural rules in their fixed order (format and version, channel,
// validity period, entry count, then every entry, then the required files); the first
// broken rule decides the message. Pure: reads neither the clock nor the disk.
Status validate_manifest(const Manifest& manifest, std::string_view expected_channel);

}  // namespace kbo
