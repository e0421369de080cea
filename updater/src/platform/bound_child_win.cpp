#include "platform/bound_child.h"

#include <windows.h>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {
HANDLE handle_of(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

Result<BoundChild> BoundChild::spawn(const std::filesystem::path& program, const std::vector<NativeString>& args) {
    // The job ends its processes when its last handle closes, which at the latest is
    // when this process ends, however it ends.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return last_os_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Error error = last_os_error();
        ::CloseHandle(job);
        return error;
    }
    auto started = Process::spawn(program, args, {});
    if (!started.ok()) {
        ::CloseHandle(job);
        return std::move(started).error();
    }
    if (!::AssignProcessToJobObject(job, handle_of(started->native_handle()))) {
        Error error = last_os_error();
        (void)started->kill();
        (void)started->wait_exit();
        ::CloseHandle(job);
        return error;
    }
    return BoundChild(std::move(started).value(), reinterpret_cast<NativeHandle>(job));
}

BoundChild::BoundChild(BoundChild&& other) noexcept : m_process(std::move(other.m_process)), m_group(other.m_group) {
    other.m_group = k_no_handle;
}

BoundChild::~BoundChild() { (void)end(); }

void BoundChild::release_group() {
    ::CloseHandle(handle_of(m_group));
    m_group = k_no_handle;
}

Result<uint32_t> BoundChild::wait_exit() {
    auto code = m_process.wait_exit();
    // Closing the job ends what the child started and left running.
    if (m_group != k_no_handle) release_group();
    return code;
}

Status BoundChild::end() {
    if (m_group == k_no_handle) return ok();
    Status sent = ok();
    if (!m_process.known_exit_code() && !::TerminateJobObject(handle_of(m_group), 1)) sent = last_os_error();
    auto reaped = wait_exit();
    if (!sent.ok()) return sent;
    if (!reaped.ok()) return std::move(reaped).error();
    return ok();
}

void end_bound_children_on_signals() {}

}  // namespace kbo::platform
