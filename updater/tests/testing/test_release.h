#pragma once
// Release folders for the tool's tests.

#include <filesystem>
#include <map>
#include <string>

#include "common/text.h"
#include "install/settings.h"
#include "install/state.h"
#include "manifest/release.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kbo::release_tool::test {

// Package path to content: the three executables and two game-data files, two of the
// five sharing their content.
inline std::map<std::string, std::string> sample_release() {
    return {
        {"KeltoBrimleOskavane.exe", "launcher build"},
        {"kelto-brimle-oskavane.exe", "client build"},
        {"brimle-server.exe", "server build"},
        {"assets/maps/harbour.map", "harbour"},
        {"assets/readme.txt", "harbour"},
    };
}

inline void write_release(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
    std::filesystem::create_directories(dir);
    for (const auto& [path, content] : files) testing::write_file(dir / path, content);
}

// Runs the launcher that `init` put into `dist` with --install-only and expects it to end
// with 0 and to have staged release `version` of `manifest` (the manifest's own bytes)
// as pending, holding exactly sample_release().
inline void expect_launcher_stages(const std::filesystem::path& dist, uint64_t version, const std::string& manifest) {
    auto launcher = platform::Process::spawn(dist / "KeltoBrimleOskavane.exe", {platform::utf8_to_native("--install-only")},
                                             {platform::EnvChange::set("KBO_HEADLESS", platform::utf8_to_native("1"))});
    ASSERT_THAT(launcher, IsOk());
    const auto code = launcher->wait_exit();
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, 0u) << testing::read_file(dist / "launcher.log");
    auto installation = open_installation(dist);
    ASSERT_THAT(installation, IsOk());
    auto state = load_state(*installation);
    ASSERT_THAT(state, IsOk());
    ASSERT_TRUE(state->pending.has_value()) << testing::read_file(dist / "launcher.log");
    EXPECT_EQ(state->pending->id, (ReleaseId{version, sha256_hex(manifest)}));
    const std::filesystem::path staged = version_dir(*installation, *state->pending);
    for (const auto& [path, content] : sample_release()) EXPECT_EQ(testing::read_file(staged / path), content) << path;
}

}  // namespace kbo::release_tool::test
