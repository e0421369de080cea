#pragma once
// Listing a version's game-data tree without following any link.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kbo {

constexpr std::string_view k_file_name_not_unicode = "Ungültiger Dateiname.";
constexpr std::string_view k_links_in_game_data = "Verknüpfungen in Spieldaten sind unzulässig.";
constexpr std::string_view k_too_many_game_files = "Ungültige oder zu viele Spieldateien.";

constexpr size_t k_max_game_data_files = 16'384;

// The rule every path of the tree must pass, with the message of the first rule it
// breaks. The walk recurses once per folder level, so the rule must bound the number
// of pieces a path may have.
using PathRule = Status (*)(std::string_view path);

// Which check every folder of the tree must pass: check_dir, or check_private_dir for a
// tree that is used by path after it was verified.
enum class FolderCheck { Plain, Private };

// The files below `assets_dir` as paths under `root` (root + "/" + the names on the
// way, "/"-joined), sorted byte-wise. Every folder must pass the check `folders` names;
// every name must be valid Unicode ("Ungültiger Dateiname.") and every path of a file
// or folder must pass `rule`; a link or any other entry that is neither file nor
// folder is "Verknüpfungen in Spieldaten sind unzulässig."; a 16,385th file is
// "Ungültige oder zu viele Spieldateien.". The first error ends the walk; empty
// folders contribute nothing.
Result<std::vector<std::string>> scan_assets(const std::filesystem::path& assets_dir, std::string_view root,
                                             PathRule rule, FolderCheck folders = FolderCheck::Plain);

// What the walk of visit_assets hands each file's path to; an error it returns ends the
// walk with that error.
using FileVisitor = std::function<Status(std::string_view path)>;

// The walk of scan_assets with the same checks and errors, handing each file's path to
// `visit` as it is found (in no particular order) instead of keeping it, so that a
// caller that looks the paths up holds no copy of them.
Status visit_assets(const std::filesystem::path& assets_dir, std::string_view root, PathRule rule,
                    FolderCheck folders, const FileVisitor& visit);

}  // namespace kbo
