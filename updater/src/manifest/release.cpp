#include "manifest/release.h"

#include <limits>

#include "common/text.h"
#include "platform/sha256.h"

namespace kbo {

bool ReleaseId::is_well_formed() const { return version >= 1 && is_lower_hex(sha256, k_sha256_hex_digits); }

Status check_release_id(const ReleaseId& id) {
    if (!id.is_well_formed()) return Error::msg(std::string(k_release_id_invalid));
    return ok();
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return hex_lower(hash.finish());
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Status check_time_window(const Manifest& manifest, uint64_t now) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t limit = now > max - k_clock_skew_seconds ? max : now + k_clock_skew_seconds;
    if (manifest.issued_at > limit) return Error::msg(std::string(k_manifest_from_future));
    if (now >= manifest.expires_at) return Error::msg(std::string(k_update_expired));
    return ok();
}

Status check_not_older(const ReleaseId& floor, const ReleaseId& candidate) {
    if (candidate.version < floor.version)
        return Error::msg(fill(k_older_version_refused, {std::to_string(candidate.version), std::to_string(floor.version)}));
    if (candidate.version == floor.version && candidate.sha256 != floor.sha256)
        return Error::msg(std::string(k_manifest_differs_for_version));
    return ok();
}

}  // namespace kbo
