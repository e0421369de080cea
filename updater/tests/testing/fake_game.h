#pragma once
// Driving the fake game client (kbo_fake_game) from tests, and reading what it recorded.
//
// Configuration: key=value lines in "assets/fake-game.conf" and then "fake-game.conf"
// next to the executable (so a copy placed in a version folder as
// kelto-brimle-oskavane.exe carries its own in the release's game data), then any
// arguments "--fake-<key>=<value>", which override the file key by key. Lines that are
// empty or start with '#' are skipped. Values may use \n \r \t \\ and \xHH.
//
//   ready=write|never          write the readiness file at $KBO_READY (default write)
//   ready_content=<bytes>      what it writes (default "ready")
//   ready_delay_ms=<n>         wait this long before writing (default 0)
//   ready_empty_first_ms=<n>   first create the file empty, wait n ms, then fill it
//   stay_until=<path>          after the readiness step, stay until <path> exists (at most 120 s)
//   stay_ms=<n>|forever        then stay this long (default 0)
//   exit_code=<n>              the exit code (default 0)
//   exit_signal=<n>            instead of exiting, raise signal n
//   record_dir=<folder>        write run-<k>.txt (k = 1, 2, ... in start order) there
//   extra_file=<name>          leave a file <name> holding "extra" beside the readiness file
//   copy_from=<file>           with copy_to: copy this file there, replacing what is there
//   copy_to=<file>
//
// Order of events: record, copy, extra file, readiness file, stay_until, stay, end. Its own failures end
// it with 120 (bad configuration), 121 (KBO_READY needed but not set), 122 (I/O).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace kbo::testing {

// What one run of the fake game was given.
struct FakeGameRun {
    std::string program;                      // its argv[0]
    std::vector<std::string> args;            // the arguments after it
    std::map<std::string, std::string> env;   // its whole environment (the KBO_* variables among it)
    std::string cwd;                          // its working folder
    std::map<int, std::string> descriptors;   // open descriptors and what they refer to
    uint64_t ignored_signals = 0;             // POSIX: bit N-1 set when signal N was ignored at start
    uint64_t blocked_signals = 0;             // POSIX: bit N-1 set when signal N was blocked at start
};

// The built fake game client.
inline fs::path fake_game_path() {
#ifdef _WIN32
    return binary_dir() / "tests" / "kbo_fake_game.exe";
#else
    return binary_dir() / "tests" / "kbo_fake_game";
#endif
}

// How the fake game records a standard input connected to the null device.
#ifdef _WIN32
inline constexpr std::string_view k_null_device_record = "nul";
#else
inline constexpr std::string_view k_null_device_record = "/dev/null";
#endif

// `bytes` as a configuration value (every byte outside printable ASCII escaped).
inline std::string fake_game_value(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// "--fake-<key>=<value>" with the value escaped.
inline std::string fake_game_arg(std::string_view key, std::string_view value) {
    return "--fake-" + std::string(key) + "=" + fake_game_value(value);
}

namespace fake_game_detail {
inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}
}  // namespace fake_game_detail

// The runs recorded in `record_dir`, in the order they started.
inline std::vector<FakeGameRun> read_fake_game_runs(const fs::path& record_dir) {
    using fake_game_detail::unhex;
    std::vector<FakeGameRun> runs;
    for (int n = 1;; ++n) {
        std::ifstream in(record_dir / ("run-" + std::to_string(n) + ".txt"), std::ios::binary);
        if (!in) break;
        FakeGameRun run;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "program" || kind == "arg" || kind == "cwd") {
                std::string value;
                fields >> value;
                if (kind == "program") run.program = unhex(value);
                if (kind == "arg") run.args.push_back(unhex(value));
                if (kind == "cwd") run.cwd = unhex(value);
            } else if (kind == "env") {
                std::string name, value;
                fields >> name >> value;
                run.env[name] = unhex(value);
            } else if (kind == "sigign" || kind == "sigblk") {
                std::string mask;
                fields >> mask;
                (kind == "sigign" ? run.ignored_signals : run.blocked_signals) = std::stoull(mask, nullptr, 16);
            } else if (kind == "fd") {
                int fd = -1;
                std::string value;
                fields >> fd >> value;
                run.descriptors[fd] = unhex(value);
            }
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace kbo::testing
