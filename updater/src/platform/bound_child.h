#pragma once
// A child process that never outlives the process that started it: a helper program
// (an uploader, say) must not go on writing after its parent was ended. It runs in a
// process group of its own, so a terminal's interrupt reaches only the parent, which
// ends it; and it is ended when the parent ends in any way, also by a kill that no
// handler sees (POSIX: the parent-death signal; Windows: a job object that closes with
// the parent).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "platform/native.h"
#include "platform/process.h"

namespace kbo::platform {

class BoundChild {
public:
    // Starts `program` (a full path) with `args` after the program name, standard input
    // on the null device, standard output and error, the working folder and the
    // environment inherited. Fails with the OS error, also when the program cannot be
    // executed.
    static Result<BoundChild> spawn(const std::filesystem::path& program, const std::vector<NativeString>& args);

    BoundChild(BoundChild&& other) noexcept;
    BoundChild& operator=(BoundChild&&) = delete;
    BoundChild(const BoundChild&) = delete;
    BoundChild& operator=(const BoundChild&) = delete;
    // Ends the child's whole group and reaps the child, unless it was reaped already.
    ~BoundChild();

    // Blocks until the child has ended; its exit code as Process::wait_exit gives it.
    Result<uint32_t> wait_exit();
    // Ends every process of the child's group at once and reaps the child.
    Status end();

    const Process& process() const { return m_process; }

private:
    BoundChild(Process process, NativeHandle group) : m_process(std::move(process)), m_group(group) {}
    void release_group();

    Process m_process;
    NativeHandle m_group = k_no_handle;  // POSIX: the process group id; Windows: the job
};

// From now on a terminating signal (SIGTERM, SIGINT, SIGHUP) ends the group of every
// living BoundChild before it ends this process as it would have without a handler.
// Nothing to do on Windows, where the job objects end the children.
void end_bound_children_on_signals();

}  // namespace kbo::platform
