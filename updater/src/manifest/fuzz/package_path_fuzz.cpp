// Fuzz target: check_package_path on arbitrary bytes. Besides not crashing, an
// accepted path must have one of the two allowed shapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/package_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    if (!kbo::check_package_path(path).ok()) return 0;
    if (kbo::is_release_executable(path)) return 0;
    if (path.size() > kbo::k_max_package_path_bytes || !path.starts_with(kbo::k_assets_prefix)) std::abort();
    size_t piece_start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string_view piece = path.substr(piece_start, i - piece_start);
        if (piece.empty() || piece.front() == '.' || piece.back() == '.' || piece.front() == ' ' || piece.back() == ' ') std::abort();
        piece_start = i + 1;
    }
    return 0;
}
