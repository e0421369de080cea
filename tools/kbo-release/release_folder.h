#pragma once
// A release folder as a build leaves it: the three executables at the top and the
// game data below assets/, read with the launcher's own rules.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manifest/layout.h"
#include "manifest/manifest.h"
#include "progress.h"

namespace kbo::release_tool {

constexpr std::string_view k_release_refused = "release folder refused";
constexpr std::string_view k_release_entry_unexpected =
    "{} does not belong in a release folder (only KeltoBrimleOskavane.exe, kelto-brimle-oskavane.exe, "
    "brimle-server.exe and assets/)";
constexpr std::string_view k_release_executable_missing = "{} is missing";
constexpr std::string_view k_release_is_link = "{} is a link (links are never followed)";
constexpr std::string_view k_release_is_folder = "{} is a folder, not a regular file";
constexpr std::string_view k_release_is_special = "{} is a FIFO, socket or device, not a regular file";
// What is wrong with a path the launcher's package path rules refuse, in the tool's words.
constexpr std::string_view k_path_rule_name =
    "{}: every folder and file name is 1 to 120 bytes of characters that Windows file names allow and neither begins "
    "nor ends with a dot or a space (hidden files such as .DS_Store do not belong in a release)";
constexpr std::string_view k_path_rule_length =
    "{}: a path below assets/ is at most 210 bytes long and at most 16 levels deep";
constexpr std::string_view k_path_rule_reserved =
    "{}: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 and \"private\" are reserved names on Windows, with any extension";
constexpr std::string_view k_path_rule_key =
    "{}: databases and keys (.db, .key, .pem, .pfx, .p12, .sqlite, .sqlite3) never ship in a release";
constexpr std::string_view k_release_assets_missing = "assets/ is missing";
constexpr std::string_view k_release_file_changed = "{} changed while it was read";

// The folder that holds the game data, and the package path of its root.

// One file of a release: its package path and where it lies on disk.
struct ReleaseFile {
    std::string path;
    std::filesystem::path source;
};

// Lists the release folder: exactly the three executables (regular files, never links)
// and the assets/ tree as scan_assets reads it, nothing else at the top. The files come
// in manifest order: launcher, game client, game server, then the game data sorted
// byte-wise. Errors carry "release folder refused: " and, for a refused path below
// assets/, that path.
Result<std::vector<ReleaseFile>> scan_release_folder(const std::filesystem::path& dir);

// Each file's size from its metadata, without reading it.
Result<std::vector<uint64_t>> release_file_sizes(const std::vector<ReleaseFile>& files);

// A manifest over `files` with the given sizes and a distinct placeholder digest per
// file: validate_manifest then checks paths, sizes and the required files before any
// byte is hashed.
Manifest sized_manifest(Manifest header, const std::vector<ReleaseFile>& files, const std::vector<uint64_t>& sizes);

// The entry of one file: its size and SHA-256, read in 128 KiB chunks. A file whose
// size differs from `expected_size` by the end is reported as changed.
Result<OwnedEntry> hash_release_file(const ReleaseFile& file, uint64_t expected_size, Progress& progress);

}  // namespace kbo::release_tool
