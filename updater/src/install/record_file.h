#pragma once
// Reading install.json and state.json: one strict JSON record from a small file.

#include <filesystem>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/json_record.h"
#include "common/text.h"
#include "files/safe_files.h"
#include "install/settings.h"

namespace kbo::install_detail {

// The record at `path` mapped by `reader` (a json::Value -> Result<T> mapping), read
// with read_file_limited at k_max_record_file_bytes, refused as "Unsichere Datei: {path}"
// when others may write it (both files decide what the launcher installs and starts).
// Read errors are returned as they are; every JSON fault carries the context
// "Ungültige Einstellungen: {path}".
template <typename Reader>
auto read_record_file(const std::filesystem::path& path, Reader&& reader)
    -> std::invoke_result_t<Reader&, json::Value> {
    KBO_TRY_ASSIGN(const std::string bytes, read_file_limited(path, k_max_record_file_bytes, FileCheck::Private));
    return json::read(bytes, std::forward<Reader>(reader)).context(k_settings_invalid, {display_path(path)});
}

}  // namespace kbo::install_detail
