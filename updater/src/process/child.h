#pragma once
// Child processes: starting a program invisibly, and waiting for its end or for its
// readiness file under a time limit. Waiting never polls: it blocks on the process and,
// for a readiness file, on a change watch of the folder that holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/native.h"
#include "platform/process.h"

namespace kbo {

namespace fs = std::filesystem;

inline constexpr std::string_view k_server_timeout = "Zeitlimit für die Serververbindung überschritten.";
inline constexpr std::string_view k_update_timeout = "Zeitlimit für das Update überschritten.";

// The whole content of a readiness file that counts, and the bound its read uses.
inline constexpr std::string_view k_ready_content = "ready";
inline constexpr uint64_t k_ready_read_limit = 5;

using EnvChange = platform::EnvChange;
using RunTies = platform::RunTies;
using ParentDeath = platform::ParentDeath;

// How the core wait ended: the process ended or the readiness file was seen, or the
// time ran out.
enum class WaitOutcome { Finished, TimedOut };

// A started process. Dropping it closes its handle; the process itself is neither ended
// nor waited for.
class Child {
public:
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    // The OS's identifier of the process.
    int64_t id() const { return m_process.id(); }

private:
    explicit Child(platform::Process process) : m_process(std::move(process)) {}
    friend Result<Child> start_hidden(const fs::path&, const std::vector<platform::NativeString>&,
                                      const std::vector<EnvChange>&, const RunTies&);
    friend Result<WaitOutcome> wait_for(Child&, const std::optional<fs::path>&, std::chrono::milliseconds);
    friend Result<uint32_t> wait_child(Child&);
    friend void terminate(Child&);
    platform::Process m_process;
};

// Starts `program` (a full path) with `args` as they are, nothing on its standard input,
// standard output and error and the working folder inherited, and the own environment
// with `env_changes` applied in order, bound to this process as `ties` say (the lock it
// shares, the open file it starts from, whether it ends with this process). Fails with
// the OS error.
Result<Child> start_hidden(const fs::path& program, const std::vector<platform::NativeString>& args,
                           const std::vector<EnvChange>& env_changes, const RunTies& ties = {});

// Whether `path` is a regular file (not a link, not a folder) holding exactly "ready".
// Every error, a longer file included, answers false.
bool is_ready(const fs::path& path);

// Waits up to `timeout` for the child to end or, when `ready_path` is given, for it to
// be ready. The file is tested before the first wait and after every change in its
// folder. A folder that cannot be watched fails before the wait with the OS error.
Result<WaitOutcome> wait_for(Child& child, const std::optional<fs::path>& ready_path, std::chrono::milliseconds timeout);

// True when the readiness file holds "ready" (the child keeps running); false when the
// child ended without it. Otherwise the child is ended and reaped and the result is the
// wait's error or "Zeitlimit für die Serververbindung überschritten.".
Result<bool> wait_ready(Child& child, const fs::path& ready_path, std::chrono::milliseconds timeout);

// The child's exit code when it ends within `timeout`. Otherwise it is ended and reaped
// and the result is the wait's error or "Zeitlimit für das Update überschritten.".
Result<uint32_t> wait_exit(Child& child, std::chrono::milliseconds timeout);

// Waits without limit for the child to end; its exit code as an unsigned 32-bit value
// (128 + N for a child ended by signal N). Fails with the OS error.
Result<uint32_t> wait_child(Child& child);

// Ends the child at once; a failure (it has ended already) changes nothing, and the
// following wait_child decides.
void terminate(Child& child);

// The length of one wait when `remaining` time is left: whole milliseconds rounded
// down, but at least 1 and at most 0xFFFFFFFE (the largest finite wait).
uint32_t wait_slice_ms(std::chrono::nanoseconds remaining);

}  // namespace kbo
