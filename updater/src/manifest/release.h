#pragma once
// The identity of a release and the rules callers apply to verified manifests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"

namespace kbo {

constexpr std::string_view k_manifest_from_future = "Manifest stammt aus der Zukunft.";
constexpr std::string_view k_update_expired = "Update abgelaufen.";
constexpr std::string_view k_older_version_refused = "Ältere Version abgewiesen ({} < {}).";
constexpr std::string_view k_manifest_differs_for_version = "Abweichendes Manifest für dieselbe Version.";
constexpr std::string_view k_release_id_invalid = "Ungültige Versionskennung.";

// How far a manifest's issue time may lie ahead of the local clock.
constexpr uint64_t k_clock_skew_seconds = 300;

// One signed manifest: its version and the SHA-256 of its exact bytes.
struct ReleaseId {
    uint64_t version = 0;
    std::string sha256;

    bool operator==(const ReleaseId&) const = default;
    // Version at least 1 and a digest of 64 lower-case hex digits.
    bool is_well_formed() const;
};

// Fails with "Ungültige Versionskennung." when `id` is not well formed.
Status check_release_id(const ReleaseId& id);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// Succeeds from 300 s before `issued_at` up to, not including, `expires_at`; `now` is
// whole seconds since 1970. Fails with "Manifest stammt aus der Zukunft." or
// "Update abgelaufen.".
Status check_time_window(const Manifest& manifest, uint64_t now);

// Succeeds when `candidate` does not fall behind `floor`: a higher version, or the
// same version with the same manifest digest. Fails with "Ältere Version abgewiesen
// ({candidate} < {floor})." or "Abweichendes Manifest für dieselbe Version.".
Status check_not_older(const ReleaseId& floor, const ReleaseId& candidate);

}  // namespace kbo
