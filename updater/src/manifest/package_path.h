#pragma once
// The rules every path of a release obeys, whether written in a manifest or found
// below a version's game-data folder on disk.

#include <array>
#include <string_view>

#include "common/error.h"

namespace kbo {

constexpr std::string_view k_path_not_allowed = "Unzulässiger Pfad im Paket.";
constexpr std::string_view k_windows_name_not_allowed = "Unzulässiger Windows-Dateiname.";
constexpr std::string_view k_windows_name_reserved = "Reservierter Windows-Dateiname.";
constexpr std::string_view k_database_or_key = "Datenbanken und Schlüssel gehören nicht ins Paket.";

// The three executables at the top of every release, in the order they are looked up.
constexpr std::string_view k_launcher_exe = "KeltoBrimleOskavane.exe";
constexpr std::string_view k_client_exe = "kelto-brimle-oskavane.exe";
constexpr std::string_view k_server_exe = "brimle-server.exe";
constexpr std::array<std::string_view, 3> k_release_executables = {k_launcher_exe, k_client_exe, k_server_exe};

// Every game-data path begins with exactly these seven bytes.
constexpr std::string_view k_assets_prefix = "assets/";

constexpr size_t k_max_package_path_bytes = 210;
constexpr size_t k_max_package_path_pieces = 16;
constexpr size_t k_max_package_piece_bytes = 120;

// Whether `path` is byte for byte one of the three top-level executables.
bool is_release_executable(std::string_view path);

// Succeeds when `path` ("/"-separated, relative to the release folder) is one of the
// three executables or a safe path under "assets/". Fails with the message of the
// first broken rule; the pieces are tested from left to right.
Status check_package_path(std::string_view path);

}  // namespace kbo
