#include "testing/install_fixture.h"

#include "testing/testing.h"

namespace kbo::testing {

ReleaseId test_minimum() { return ReleaseId{1, std::string(64, 'e')}; }

std::string install_json(const ReleaseId& minimum, std::string_view feed_json, const TestKey& key) {
    return "{\n  \"format\": 1,\n  \"channel\": \"" + std::string(k_test_channel) + "\",\n  \"public_key\": \"" +
           key.public_hex() + "\",\n  \"minimum\": {\"version\": " + std::to_string(minimum.version) +
           ", \"sha256\": \"" + minimum.sha256 + "\"},\n  \"feed\": " + std::string(feed_json) + "\n}\n";
}

Result<Installation> make_installation(const std::filesystem::path& root, const ReleaseId& minimum) {
    write_file(root / k_settings_file, install_json(minimum));
    return open_installation(root);
}

ReleaseId write_version_folder(const std::filesystem::path& folder, const ReleaseBuilder& release, const TestKey& key) {
    const SignedManifest signed_manifest = sign_manifest(release.manifest(), key);
    write_file(folder / "manifest.json", signed_manifest.bytes);
    write_file(folder / "manifest.sig", signed_manifest.signature);
    for (const auto& [path, content] : release.files()) write_file(folder / path, content);
    return ReleaseId{release.manifest().version, sha256_hex(signed_manifest.bytes)};
}

Installed write_version(const Installation& installation, const ReleaseBuilder& release, std::string_view nonce,
                        const TestKey& key) {
    Installed copy{ReleaseId{release.manifest().version, ""}, std::string(nonce)};
    copy.id = write_version_folder(version_dir(installation, copy), release, key);
    return copy;
}

TimeSource fixed_time(uint64_t seconds) {
    return [seconds] { return Result<uint64_t>(seconds); };
}

}  // namespace kbo::testing
