#pragma once
// An installation: its settings (install.json), the identity of an installed copy of
// a release, and the opened installation that every installation operation works on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/release.h"
#include "manifest/signature.h"
#include "transport/feed.h"

namespace kbo {

namespace json {
class Value;
}

constexpr std::string_view k_settings_invalid = "Ungültige Einstellungen: {}";
constexpr std::string_view k_unknown_installation = "Unbekannte Installation.";

constexpr std::string_view k_settings_file = "install.json";
constexpr std::string_view k_versions_dir = "versions";
// The only settings format this launcher understands.
constexpr uint32_t k_settings_format = 1;
// Read limit of install.json and state.json.
constexpr uint64_t k_max_record_file_bytes = 65'536;
// Hex digits of the nonce that makes each installed copy's folder name unique.
constexpr size_t k_nonce_hex_digits = 32;

// The content of install.json, members in declared order.
struct Settings {
    uint32_t format = 0;
    std::string channel;
    std::string public_key;  // 64 lower-case hex digits once validated
    ReleaseId minimum;       // the oldest release this installation may record or run
    Feed feed;               // as stored (transport/feed.h); a url is checked on opening

    bool operator==(const Settings&) const = default;
};

// One installed copy of a release: the release and the random nonce chosen when the
// copy was staged. Equal only when release and nonce are both equal.
struct Installed {
    ReleaseId id;
    std::string nonce;

    bool operator==(const Installed&) const = default;
};

// An opened installation: the root folder, its validated settings and the verifying
// key decoded from settings.public_key.
struct Installation {
    std::filesystem::path root;
    Settings settings;
    VerifyingKey key;
};

// Opens the installation at `root`, in this order: check_private_root(root) (the root
// and every folder above it); install.json read
// strictly (open_checked and read_limited at 65,536 bytes with their messages, JSON
// faults as "Ungültige Einstellungen: {path}" over the reader's message); format 1 and
// a 64-digit lower-case key text, else "Unbekannte Installation."; the channel name,
// else "Ungültiger Kanalname."; a well-formed minimum, else "Ungültige
// Versionskennung."; a url feed through parse_feed_url (its error unchanged); the key
// through VerifyingKey::from_hex; the installed launcher, when there is one, through
// open_checked with FileCheck::Private; finally ensure_dir(root/versions). install.json
// too must be a file nobody else may write ("Unsichere Datei: {path}"). Writes nothing
// but a missing, empty versions folder.
Result<Installation> open_installation(const std::filesystem::path& root);

// root/versions.
std::filesystem::path versions_dir(const Installation& installation);
// root/versions/v{version}-{nonce}, the nonce as stored; forms the path only.
std::filesystem::path version_dir(const Installation& installation, const Installed& installed);
// The folder name v{version}-{nonce} alone.
std::string version_dir_name(const Installed& installed);

// The JSON mappings of Settings, Feed and Installed with the reader's errors; values
// are not checked. A Feed is an object with exactly one member, `local` or `url`,
// holding a string (a local path is taken as UTF-8 text).
Result<Settings> read_settings(json::Value value);
Result<Feed> read_feed(json::Value value);
Result<Installed> read_installed(json::Value value);

}  // namespace kbo
