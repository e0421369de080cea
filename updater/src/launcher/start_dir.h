#pragma once
// The start folder of one hand-off between the installed launcher and a version launcher.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace kbo::launcher {

namespace fs = std::filesystem;

// `<root>/.start-<token>` with its `ready` file. Owned by the installed launcher and
// released (ready file, then folder, errors ignored) when the object goes away.
inline constexpr std::string_view k_start_dir_prefix = ".start-";
// The file the game writes "ready" into once it runs.
inline constexpr std::string_view k_ready_file = "ready";

// `<root>/.start-<token>`, the start folder of the hand-off that `token` names.
inline fs::path start_dir_path(const fs::path& root, std::string_view token) {
    return root / fill("{}{}", {k_start_dir_prefix, token});
}

class StartDir {
public:
    StartDir(StartDir&& other) noexcept;
    StartDir& operator=(StartDir&& other) noexcept;
    StartDir(const StartDir&) = delete;
    StartDir& operator=(const StartDir&) = delete;
    ~StartDir();

    const std::string& token() const { return m_token; }
    const fs::path& path() const { return m_path; }
    fs::path ready_path() const { return m_path / k_ready_file; }
    // Releases the folder now; later calls do nothing.
    void release();

private:
    friend Result<StartDir> create_start_dir(const fs::path& root);
    StartDir(std::string token, fs::path path) : m_token(std::move(token)), m_path(std::move(path)) {}
    std::string m_token;
    fs::path m_path;
};

// A new start folder under a fresh random token; an existing name or no random bytes
// fail ("Zufallsquelle nicht verfügbar.") and leave nothing behind.
Result<StartDir> create_start_dir(const fs::path& root);

// Removes what killed runs left in the installation folder `root`: start folders
// (".start-" with whatever is in them) and temporary files (".tmp-"). Only the holder of
// the instance lock calls it, before it creates a start folder of its own, so no running
// launcher holds any of them. Errors are ignored: what cannot go now goes next time.
void remove_leftovers(const fs::path& root);

}  // namespace kbo::launcher
