#pragma once
// Release folders for the tool's tests.

#include <filesystem>
#include <map>
#include <string>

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

}  // namespace kbo::release_tool::test
