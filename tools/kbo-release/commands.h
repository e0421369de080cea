#pragma once
// The kbo-release command line: keygen, pubkey, publish, init, verify and their help.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace kbo::release_tool {

// Exit codes of the tool.
constexpr int k_exit_ok = 0;
constexpr int k_exit_failed = 1;
constexpr int k_exit_usage = 2;
constexpr int k_exit_warning = 3;  // verify --warn-expiring: clean, but expiring soon

// What the tool takes from its surroundings, so that tests can set it.
struct ToolEnvironment {
    std::optional<uint64_t> now;            // system time in seconds since 1970; none before 1970
    bool stderr_is_terminal = false;        // progress redrawn in place, or plain lines
    std::filesystem::path tool_dir;         // the folder of the kbo-release executable
};

// Runs one command line (`args` without the program name). Results go to `out`,
// errors and progress to `err`. Returns one of the exit codes above (the tool's help
// lists them).
int run_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err, const ToolEnvironment& env);

}  // namespace kbo::release_tool
