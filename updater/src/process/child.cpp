#include "process/child.h"

#include "files/safe_files.h"

namespace kbo {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + timeout;
}

}  // namespace

Result<Child> start_hidden(const fs::path& program, const std::vector<platform::NativeString>& args,
                           const std::vector<EnvChange>& env_changes, const RunTies& ties) {
    KBO_TRY_ASSIGN(platform::Process process, platform::Process::spawn(program, args, env_changes, ties));
    return Child(std::move(process));
}

bool is_ready(const fs::path& path) {
    auto content = read_file_limited(path, k_ready_read_limit);
    return content.ok() && *content == k_ready_content;
}

uint32_t wait_slice_ms(std::chrono::nanoseconds remaining) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    if (ms < 1) return 1;
    if (static_cast<uint64_t>(ms) >= platform::k_longest_wait_ms) return platform::k_longest_wait_ms;
    return static_cast<uint32_t>(ms);
}

Result<WaitOutcome> wait_for(Child& child, const std::optional<fs::path>& ready_path, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = deadline_after(Clock::now(), timeout);
    std::optional<platform::FolderWatch> watch;
    if (ready_path) {
        const fs::path folder = ready_path->has_parent_path() ? ready_path->parent_path() : fs::path(".");
        KBO_TRY_ASSIGN(platform::FolderWatch opened, platform::FolderWatch::open(folder));
        watch.emplace(std::move(opened));
    }
    for (;;) {
        // The file is tested once before the first wait and then only after its folder
        // changed; a change between the test and the wait stays pending on the watch.
        if (ready_path && is_ready(*ready_path)) return WaitOutcome::Finished;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return WaitOutcome::TimedOut;
        KBO_TRY_ASSIGN(const platform::WakeReason reason,
                       platform::wait_any(child.m_process, watch ? &*watch : nullptr, wait_slice_ms(deadline - now)));
        switch (reason) {
            case platform::WakeReason::FolderChanged:
                KBO_TRY(watch->rearm());
                continue;
            case platform::WakeReason::ProcessEnded:
                return WaitOutcome::Finished;
            case platform::WakeReason::TimedOut:
                return WaitOutcome::TimedOut;
        }
    }
}

Result<bool> wait_ready(Child& child, const fs::path& ready_path, std::chrono::milliseconds timeout) {
    auto outcome = wait_for(child, ready_path, timeout);
    if (outcome.ok() && *outcome == WaitOutcome::Finished) return is_ready(ready_path);
    // The file may have been completed just as the time ran out or the wait failed.
    if (is_ready(ready_path)) return true;
    terminate(child);
    KBO_TRY(wait_child(child));
    if (!outcome.ok()) return std::move(outcome).error();
    return Error::msg(k_server_timeout);
}

Result<uint32_t> wait_exit(Child& child, std::chrono::milliseconds timeout) {
    auto outcome = wait_for(child, std::nullopt, timeout);
    if (outcome.ok() && *outcome == WaitOutcome::Finished) return wait_child(child);
    terminate(child);
    KBO_TRY(wait_child(child));
    if (!outcome.ok()) return std::move(outcome).error();
    return Error::msg(k_update_timeout);
}

Result<uint32_t> wait_child(Child& child) { return child.m_process.wait_exit(); }

void terminate(Child& child) { (void)child.m_process.kill(); }

}  // namespace kbo
