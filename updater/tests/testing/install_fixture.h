#pragma once
// Installations for tests: install.json text, an opened installation in a temporary
// folder, version folders laid out as staging leaves them, and a fixed clock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "install/settings.h"
#include "install/system_time.h"
#include "manifest/release.h"
#include "testing/release_fixture.h"

namespace kbo::testing {

// A minimum below every test release (version 1 of a digest no release has).
ReleaseId test_minimum();

// A url feed on loopback, as the member value of install.json's `feed`.
constexpr std::string_view k_test_feed_json = R"({"url": "http://127.0.0.1:8080/feed/"})";

// install.json text: format 1, channel "stable", the release key, `minimum`, and the
// `feed` member value given as JSON text.
std::string install_json(const ReleaseId& minimum = test_minimum(), std::string_view feed_json = k_test_feed_json,
                         const TestKey& key = release_key());

// Writes root/install.json (install_json with the given minimum) and opens the
// installation at `root`.
Result<Installation> make_installation(const std::filesystem::path& root, const ReleaseId& minimum = test_minimum());

// A fixed nonce for copies whose folder name does not matter to the test.
constexpr std::string_view k_test_nonce = "0123456789abcdef0123456789abcdef";

// Lays out version_dir(installation, copy) as a staged copy of `release`:
// manifest.json and manifest.sig signed by `key`, and every file of the release at its
// path. Returns the copy (the release's identity and `nonce`).
Installed write_version(const Installation& installation, const ReleaseBuilder& release,
                        std::string_view nonce = k_test_nonce, const TestKey& key = release_key());

// The same content in the folder `folder`, whatever its name.
ReleaseId write_version_folder(const std::filesystem::path& folder, const ReleaseBuilder& release,
                               const TestKey& key = release_key());

// A clock that always answers `seconds`.
TimeSource fixed_time(uint64_t seconds);

}  // namespace kbo::testing
