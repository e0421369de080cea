#include "platform/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace kbo::platform {

std::optional<NativeString> get_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return NativeString(value);
}

Result<std::optional<size_t>> take_env(std::string_view name, std::span<char> out) {
    const std::string key(name);
    char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::optional<size_t>();
    const size_t length = std::strlen(value);
    if (length <= out.size()) std::memcpy(out.data(), value, length);
    // The string is the environment's own ("NAME=value", set up with the process or by
    // setenv): wiping it takes the value out of memory and out of /proc/<pid>/environ.
    ::explicit_bzero(value, length);
    ::unsetenv(key.c_str());
    return std::optional<size_t>(length);
}

Result<std::filesystem::path> executable_path() {
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return last_os_error();
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= (1u << 20)) return os_error(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::filesystem::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // An empty entry would mean the current folder; a program is never taken from there.
        if (dir.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return os_error(ENOENT);
}

Result<std::filesystem::path> current_dir() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return std::filesystem::path(buffer);
        }
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return last_os_error();
        buffer.resize(buffer.size() * 2);
    }
}

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kbo::platform
