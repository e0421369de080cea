#pragma once
// The identity of a release and the rules callers apply to verified manifests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"

namespace kbo {

namespace json {
class Value;
}

constexpr std::string_view k_manifest_too_large = "Manifest zu groß.";
constexpr std::string_view k_signature_length_wrong = "Falsche Signaturlänge.";
constexpr std::string_view k_signature_invalid = "Ungültige Signatur des Updates.";
constexpr std::string_view k_manifest_from_future = "Manifest stammt aus der Zukunft.";
constexpr std::string_view k_update_expired = "Update abgelaufen.";
constexpr std::string_view k_older_version_refused = "Ältere Version abgewiesen ({} < {}).";
constexpr std::string_view k_manifest_differs_for_version = "Abweichendes Manifest für dieselbe Version.";
constexpr std::string_view k_release_id_invalid = "Ungültige Versionskennung.";

// Largest manifest accepted, and the read limits of manifest.json and manifest.sig.
constexpr size_t k_max_manifest_bytes = 4'194'304;
constexpr size_t k_max_signature_bytes = k_signature_bytes;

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

// Maps the JSON record {"version": u64, "sha256": string} (or [version, sha256]) with
// the reader's errors; the values are not checked (see check_release_id).
Result<ReleaseId> read_release_id(json::Value value);

// A manifest that passed verify_manifest, with the exact bytes that were verified.
struct VerifiedManifest {
    ReleaseId id;
    Manifest manifest;      // holds the verified bytes, which its entries view
    std::string signature;  // k_signature_bytes

    // The exact bytes that were verified, at most k_max_manifest_bytes.
    std::string_view manifest_bytes() const { return manifest.files.source(); }
};

// The one entry point of manifests into the system, in this order: size limit
// ("Manifest zu groß."), signature length ("Falsche Signaturlänge." over the cause),
// strict Ed25519 over the exact bytes ("Ungültige Signatur des Updates." over the
// cause), parse_manifest, validate_manifest, then the identity. Unsigned data never
// reaches the JSON reader. Does not read the clock (see check_time_window).
Result<VerifiedManifest> verify_manifest(std::string manifest_bytes, std::string signature_bytes, const VerifyingKey& key,
                                         std::string_view expected_channel);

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
