// Fuzz target: parse_manifest and validate_manifest on arbitrary bytes. parse_manifest
// must give what reading the whole document as one record gives (its value or its
// exact message), and a manifest that passes validation must hold the invariants
// callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "manifest/manifest.h"
#include "manifest/package_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto manifest = kbo::parse_manifest(std::string(bytes));
    const auto whole = kbo::json::read(bytes, kbo::read_manifest);
    if (manifest.ok() != whole.ok()) std::abort();
    if (whole.ok() && !(*manifest == *whole)) std::abort();
    if (!whole.ok()) {
        // parse_manifest puts its own message over the reader's.
        const auto& ours = manifest.error().chain();
        if (ours.empty() || std::vector<std::string>(ours.begin() + 1, ours.end()) != whole.error().chain()) std::abort();
    }
    if (!manifest.ok()) {
        if (manifest.error().outermost() != kbo::k_manifest_invalid) std::abort();
        return 0;
    }
    if (!kbo::validate_manifest(*manifest, "stable").ok()) return 0;
    if (manifest->format != 1 || manifest->version == 0 || manifest->channel != "stable") std::abort();
    if (manifest->expires_at <= manifest->issued_at || manifest->files.size() > kbo::k_max_manifest_entries) std::abort();
    uint64_t total = 0;
    for (const auto& entry : manifest->files) {
        if (!kbo::check_package_path(entry.path).ok() || entry.size > kbo::k_max_entry_size) std::abort();
        total += entry.size;
    }
    if (total > kbo::k_max_release_size) std::abort();
    return 0;
}
