#include "manifest/release.h"

#include <limits>

#include "common/json_record.h"
#include "common/text.h"
#include "platform/sha256.h"

namespace kbo {

bool ReleaseId::is_well_formed() const { return version >= 1 && is_lower_hex(sha256, k_sha256_hex_digits); }

Status check_release_id(const ReleaseId& id) {
    if (!id.is_well_formed()) return Error::msg(k_release_id_invalid);
    return ok();
}

Result<ReleaseId> read_release_id(json::Value value) {
    static constexpr std::string_view k_members[] = {"version", "sha256"};
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "ReleaseId", k_members));
    ReleaseId id;
    KBO_TRY_ASSIGN(id.version, record.read("version", json::read_u64));
    KBO_TRY_ASSIGN(id.sha256, record.read("sha256", json::read_string));
    return id;
}

Result<VerifiedManifest> verify_manifest(std::string manifest_bytes, std::string signature_bytes, const VerifyingKey& key,
                                         std::string_view expected_channel) {
    if (manifest_bytes.size() > k_max_manifest_bytes) return Error::msg(k_manifest_too_large);
    if (signature_bytes.size() != k_signature_bytes)
        return Error::msg(k_ed25519_signature_length, {std::to_string(signature_bytes.size())})
            .context(k_signature_length_wrong);
    const auto bytes = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    auto signed_ok = verify_ed25519(bytes(manifest_bytes), bytes(signature_bytes), key);
    if (!signed_ok.ok()) return std::move(signed_ok).error().context(k_signature_invalid);

    // The manifest keeps the bytes: its entries are views into them.
    KBO_TRY_ASSIGN(Manifest manifest, parse_manifest(std::move(manifest_bytes)));
    KBO_TRY(validate_manifest(manifest, expected_channel));
    ReleaseId id{manifest.version, sha256_hex(manifest.files.source())};
    return VerifiedManifest{std::move(id), std::move(manifest), std::move(signature_bytes)};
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
    if (manifest.issued_at > limit) return Error::msg(k_manifest_from_future);
    if (now >= manifest.expires_at) return Error::msg(k_update_expired);
    return ok();
}

Status check_not_older(const ReleaseId& floor, const ReleaseId& candidate) {
    if (candidate.version < floor.version)
        return Error::msg(k_older_version_refused, {std::to_string(candidate.version), std::to_string(floor.version)});
    if (candidate.version == floor.version && candidate.sha256 != floor.sha256)
        return Error::msg(k_manifest_differs_for_version);
    return ok();
}

}  // namespace kbo
