#include "testing/testing.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kbo::testing {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = fs::temp_directory_path();
    for (;;) {
        std::ostringstream name;
        name << "kbo-test-" << std::hex << rd() << rd();
        m_path = base / name.str();
        if (fs::create_directory(m_path)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without write bits; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {
fs::path env_path(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? fs::path(v) : fallback;
}
}  // namespace

fs::path source_dir() { return env_path("KBO_SOURCE_DIR", KBO_SOURCE_DIR_DEFAULT); }
fs::path binary_dir() { return env_path("KBO_BINARY_DIR", KBO_BINARY_DIR_DEFAULT); }
fs::path shared_dir() { return env_path("KBO_SHARED_DIR", source_dir() / ".." / "shared"); }

}  // namespace kbo::testing
