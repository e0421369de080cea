#include "testing/tree_swapper.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kbo::testing {

namespace {

// One atomic exchange of the two names; false when the system refused it.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The raw system calls change the calling thread's identity alone; the C library's
// wrappers would change every thread of the test.
bool become_other_user() {
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
           ::syscall(SYS_setresgid, k_other_gid, k_other_gid, k_other_gid) == 0 &&
           ::syscall(SYS_setresuid, k_other_uid, k_other_uid, k_other_uid) == 0;
}

}  // namespace

TreeSwapper::TreeSwapper(fs::path victim, fs::path other) : m_victim(std::move(victim)), m_other(std::move(other)) {
    m_thread = std::thread([this] { run(); });
    while (!m_started) std::this_thread::yield();
}

void TreeSwapper::stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
}

bool TreeSwapper::wait_for_attempts(size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_swaps + m_refused < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

void TreeSwapper::run() {
    m_as_other = become_other_user();
    m_started = true;
    if (!m_as_other) return;
    while (!m_done) {
        if (!exchange(m_victim, m_other)) {
            ++m_refused;
            std::this_thread::yield();
            continue;
        }
        ++m_swaps;
        std::this_thread::yield();
        // Back again; a refusal here leaves the other tree in place for the next round.
        if (!exchange(m_victim, m_other)) ++m_refused;
    }
}

}  // namespace kbo::testing
