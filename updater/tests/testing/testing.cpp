#include "testing/testing.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/native.h"
#include "platform/os_error.h"
#else
#include <sys/stat.h>
#endif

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

#ifdef _WIN32
std::string os_text(OsFailure failure) {
    // The texts are the system's own (and wine's differ from Windows'), so they come
    // from the platform layer; the tests check the chain around them.
    return platform::os_error(os_code(failure)).render();
}

int os_code(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound: return ERROR_FILE_NOT_FOUND;
        case OsFailure::ParentNotFound: return ERROR_PATH_NOT_FOUND;
        case OsFailure::LockHeld: return ERROR_LOCK_VIOLATION;
    }
    return 0;
}

bool make_link(const fs::path& target, const fs::path& link, LinkTo kind) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (kind == LinkTo::Folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_fifo(const fs::path&) { return false; }

void set_env(const char* name, const std::string& value) {
    // _putenv_s changes the C runtime's copy and the process environment together, but
    // takes an empty value for a removal; the process environment can hold one.
    if (!value.empty() && ::_putenv_s(name, value.c_str()) != 0) ADD_FAILURE() << "cannot set " << name;
    if (value.empty() && !::SetEnvironmentVariableW(platform::utf8_to_native(name).c_str(), L""))
        ADD_FAILURE() << "cannot set " << name;
}

void unset_env(const char* name) {
    (void)::_putenv_s(name, "");
    (void)::SetEnvironmentVariableW(platform::utf8_to_native(name).c_str(), nullptr);
}
#else
void set_env(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) ADD_FAILURE() << "cannot set " << name;
}

void unset_env(const char* name) { (void)::unsetenv(name); }

std::string os_text(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound:
        case OsFailure::ParentNotFound: return "No such file or directory (os error 2)";
        case OsFailure::LockHeld: return "Resource temporarily unavailable (os error 11)";
    }
    return {};
}

int os_code(OsFailure failure) {
    switch (failure) {
        case OsFailure::NotFound:
        case OsFailure::ParentNotFound: return ENOENT;
        case OsFailure::LockHeld: return EWOULDBLOCK;
    }
    return 0;
}

bool make_link(const fs::path& target, const fs::path& link, LinkTo kind) {
    std::error_code ec;
    if (kind == LinkTo::Folder) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
    if (ec) ADD_FAILURE() << "cannot link " << link << ": " << ec.message();
    return !ec;
}

bool make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << path;
    return true;
}
#endif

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
