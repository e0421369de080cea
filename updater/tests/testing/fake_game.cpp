// A stand-in for the game client in the project's tests. It does what its configuration
// says: record what it was given, write a readiness file (or not), stay for a while and
// end with a chosen code or signal. See fake_game.h for the configuration keys.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

constexpr int k_bad_config = 120;
constexpr int k_no_ready_path = 121;
constexpr int k_io_failure = 122;
constexpr std::string_view k_arg_prefix = "--fake-";
constexpr std::string_view k_config_name = "fake-game.conf";

[[noreturn]] void fail(int code, const std::string& why) {
    std::cerr << "fake game: " << why << "\n";
    std::exit(code);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Values may carry \n, \r, \t, \\ and \xHH, so any bytes fit on one line.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) fail(k_bad_config, "dangling backslash");
        switch (text[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                if (i + 2 >= text.size()) fail(k_bad_config, "short \\x escape");
                const int hi = hex_digit(text[i + 1]);
                const int lo = hex_digit(text[i + 2]);
                if (hi < 0 || lo < 0) fail(k_bad_config, "bad \\x escape");
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: fail(k_bad_config, "unknown escape");
        }
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// UTF-8 text as a path (a narrow string would be taken in the ANSI code page on Windows).
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

struct Config {
    bool write_ready = true;
    std::string ready_content = "ready";
    uint64_t ready_delay_ms = 0;
    std::optional<uint64_t> ready_empty_first_ms;
    std::optional<uint64_t> stay_ms = 0;  // none: forever
    std::optional<fs::path> stay_until;
    int exit_code = 0;
    std::optional<int> exit_signal;
    std::optional<fs::path> record_dir;
    std::optional<std::string> extra_file;
    std::optional<fs::path> copy_from;
    std::optional<fs::path> copy_to;
};

uint64_t number(const std::string& key, const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        fail(k_bad_config, "not a number for " + key + ": " + value);
    return std::stoull(value);
}

void apply(Config& config, const std::string& key, const std::string& raw) {
    const std::string value = unescape(raw);
    if (key == "ready") {
        if (value != "write" && value != "never") fail(k_bad_config, "ready must be write or never");
        config.write_ready = value == "write";
    } else if (key == "ready_content") {
        config.ready_content = value;
    } else if (key == "ready_delay_ms") {
        config.ready_delay_ms = number(key, value);
    } else if (key == "ready_empty_first_ms") {
        config.ready_empty_first_ms = number(key, value);
    } else if (key == "stay_ms") {
        if (value == "forever") config.stay_ms.reset();
        else config.stay_ms = number(key, value);
    } else if (key == "stay_until") {
        config.stay_until = fs::path(value);
    } else if (key == "exit_code") {
        config.exit_code = static_cast<int>(number(key, value));
    } else if (key == "exit_signal") {
        config.exit_signal = static_cast<int>(number(key, value));
    } else if (key == "record_dir") {
        config.record_dir = utf8_path(value);
    } else if (key == "extra_file") {
        config.extra_file = value;
    } else if (key == "copy_from") {
        config.copy_from = utf8_path(value);
    } else if (key == "copy_to") {
        config.copy_to = utf8_path(value);
    } else {
        fail(k_bad_config, "unknown key " + key);
    }
}

void apply_line(Config& config, std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(k_bad_config, "no '=' in " + std::string(line));
    apply(config, std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

fs::path own_path(std::error_code& ec) {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    buffer.resize(n);
    return fs::path(buffer);
#else
    return fs::read_symlink("/proc/self/exe", ec);
#endif
}

Config load_config(int argc, char** argv) {
    Config config;
    std::error_code ec;
    const fs::path self = own_path(ec);
    // Inside a version folder only assets/ may hold extra files, so the configuration
    // may also come from there; the file beside the executable is read last.
    for (const fs::path& file : {self.parent_path() / "assets" / k_config_name, self.parent_path() / k_config_name}) {
        if (ec) break;
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            apply_line(config, line);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, k_arg_prefix.size()) == k_arg_prefix) apply_line(config, arg.substr(k_arg_prefix.size()));
    }
    return config;
}

void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Blocks until `path` exists, watching its folder for changes; gives up after this long.
constexpr int k_stay_until_limit_ms = 120'000;
void wait_until_exists(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_stay_until_limit_ms);
    auto ms_left = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail(k_io_failure, "gave up waiting for " + path.string());
        return static_cast<int>(left.count());
    };
    std::error_code ec;
#ifdef _WIN32
    const HANDLE watch = ::FindFirstChangeNotificationW(path.parent_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (watch == INVALID_HANDLE_VALUE) fail(k_io_failure, "cannot watch " + path.parent_path().string());
    while (!fs::exists(path, ec)) {
        if (::WaitForSingleObject(watch, static_cast<DWORD>(ms_left())) == WAIT_OBJECT_0)
            (void)::FindNextChangeNotification(watch);
    }
    ::FindCloseChangeNotification(watch);
#else
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        fail(k_io_failure, "cannot watch " + path.parent_path().string());
    while (!fs::exists(path, ec)) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, ms_left()) > 0) {
            char events[4096];
            (void)!::read(watch, events, sizeof events);
        }
    }
    ::close(watch);
#endif
}

// The descriptors this process was started with, each with what it refers to; the one
// the listing itself uses is left out. On Windows: the three standard handles, each with
// its kind ("nul" for the null device, which is a character device without a console).
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> result;
#ifdef _WIN32
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd < 3; ++fd) {
        const HANDLE h = ::GetStdHandle(which[fd]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        DWORD mode = 0;
        switch (::GetFileType(h)) {
            case FILE_TYPE_CHAR: result[fd] = ::GetConsoleMode(h, &mode) ? "console" : "nul"; break;
            case FILE_TYPE_DISK: result[fd] = "disk"; break;
            case FILE_TYPE_PIPE: result[fd] = "pipe"; break;
            default: result[fd] = "unknown"; break;
        }
    }
    return result;
#endif
    std::error_code ec;
    const fs::path listing = fs::canonical("/proc/self/fd", ec);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(entry.path(), link_ec);
        if (link_ec || target == listing) continue;
        result[std::stoi(entry.path().filename().string())] = target.string();
    }
    return result;
}

// The environment as UTF-8 "name=value" entries.
std::vector<std::string> environment() {
    std::vector<std::string> entries;
#ifdef _WIN32
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
        entries.push_back(fs::path(p).string());
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
#else
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
#endif
    return entries;
}

void write_record(const fs::path& dir, int argc, char** argv) {
    const auto descriptors = open_descriptors();
    std::ostringstream text;
    text << "program " << hex(argv[0]) << "\n";
    for (int i = 1; i < argc; ++i) text << "arg " << hex(argv[i]) << "\n";
    for (const std::string& entry : environment()) {
        // Windows keeps per-drive folders in entries named "=C:"; they are no variables.
        const size_t eq = entry.find('=', 1);
        if (eq == std::string::npos || entry[0] == '=') continue;
        text << "env " << entry.substr(0, eq) << " " << hex(entry.substr(eq + 1)) << "\n";
    }
    std::error_code ec;
    text << "cwd " << hex(fs::current_path(ec).string()) << "\n";
    for (const auto& [fd, target] : descriptors) text << "fd " << fd << " " << hex(target) << "\n";
#ifndef _WIN32
    // The masks of ignored and blocked signals this process was started with, as the
    // kernel reports them (hexadecimal, bit N-1 for signal N).
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) text << "sigign " << line.substr(7) << "\n";
        if (line.rfind("SigBlk:", 0) == 0) text << "sigblk " << line.substr(7) << "\n";
    }
#endif

    fs::create_directories(dir, ec);
    // Runs are numbered in the order they start; "x" makes each name taken exactly once.
    for (int n = 1;; ++n) {
        const fs::path file = dir / ("run-" + std::to_string(n) + ".txt");
#ifdef _WIN32
        // The C runtime of Windows (msvcrt) knows no "x" mode: the exclusive open is
        // _O_EXCL.
        const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        std::FILE* out = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
#else
        std::FILE* out = std::fopen(file.c_str(), "wx");
#endif
        if (out == nullptr) {
            if (fs::exists(file)) continue;
            fail(k_io_failure, "cannot create " + file.string());
        }
        const std::string bytes = text.str();
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (std::fclose(out) != 0 || !written) fail(k_io_failure, "cannot write " + file.string());
        return;
    }
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail(k_io_failure, "cannot write " + path.string());
}

}  // namespace

std::optional<fs::path> ready_path_from_environment() {
#ifdef _WIN32
    const wchar_t* ready_env = ::_wgetenv(L"KBO_READY");
#else
    const char* ready_env = std::getenv("KBO_READY");
#endif
    return ready_env ? std::optional<fs::path>(ready_env) : std::nullopt;
}

int run(int argc, char** argv) {
    const Config config = load_config(argc, argv);
    const std::optional<fs::path> ready_path = ready_path_from_environment();

    if (config.record_dir) write_record(*config.record_dir, argc, argv);
    if (config.copy_from.has_value() != config.copy_to.has_value()) fail(k_bad_config, "copy_from needs copy_to");
    if (config.copy_from) {
        // Read and rewritten: std::filesystem::copy_file of GCC 12 on Windows refuses to
        // replace a file even when told to.
        std::ifstream in(*config.copy_from, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) fail(k_io_failure, "cannot read " + config.copy_from->string());
        write_file(*config.copy_to, bytes.str());
    }
    if (config.extra_file) {
        if (!ready_path) fail(k_no_ready_path, "KBO_READY is not set");
        write_file(ready_path->parent_path() / *config.extra_file, "extra");
    }
    if (config.write_ready) {
        if (!ready_path) fail(k_no_ready_path, "KBO_READY is not set");
        sleep_ms(config.ready_delay_ms);
        if (config.ready_empty_first_ms) {
            write_file(*ready_path, "");
            sleep_ms(*config.ready_empty_first_ms);
        }
        write_file(*ready_path, config.ready_content);
    }
    if (config.stay_until) wait_until_exists(*config.stay_until);
    if (config.stay_ms) {
        sleep_ms(*config.stay_ms);
    } else {
        for (;;) sleep_ms(3'600'000);
    }
    if (config.exit_signal) std::raise(*config.exit_signal);
    return config.exit_code;
}

#ifdef _WIN32
// Windows hands over the arguments as UTF-16; the rest of the program works on UTF-8.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(fs::path(wargv[i]).string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
