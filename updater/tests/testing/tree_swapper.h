#pragma once
// A hostile user for path races: on a thread of its own, acting as another user, it
// exchanges a folder with a tree of its own in one atomic step (renameat2 with
// RENAME_EXCHANGE) and back, over and over, while the code under test checks and uses
// the folder's path. POSIX only.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace kbo::testing {

namespace fs = std::filesystem;

// The user the swapper acts as: nobody, with its group nogroup.
inline constexpr uid_t k_other_uid = 65534;
inline constexpr gid_t k_other_gid = 65534;
// Why the swapper's tests are skipped when the tests do not run as root.
inline constexpr const char* k_needs_root_for_other_user = "acting as another user takes root";

class TreeSwapper {
public:
    // Starts at once: the thread takes the identity of k_other_uid (and k_other_gid, with
    // no further groups) for itself alone, then exchanges `victim` with `other` and back
    // as fast as it can. An exchange that the system refuses is counted, not retried
    // differently. Only when the tests run as root.
    TreeSwapper(fs::path victim, fs::path other);
    ~TreeSwapper() { stop(); }
    TreeSwapper(const TreeSwapper&) = delete;
    TreeSwapper& operator=(const TreeSwapper&) = delete;

    // Ends the thread; the victim is back in its place unless an exchange back failed.
    void stop();
    // Exchanges the system made, and those it refused.
    size_t swaps() const { return m_swaps; }
    size_t refused() const { return m_refused; }
    // Waits (at most 30 s) until `count` exchanges were tried, so that the code under test
    // runs into a race under way (a thread can take long to start on a loaded machine).
    bool wait_for_attempts(size_t count) const;
    // Whether the thread took the other user's identity.
    bool acting_as_other_user() const { return m_as_other; }

private:
    void run();

    fs::path m_victim, m_other;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_as_other{false};
    std::atomic<bool> m_started{false};
    std::atomic<size_t> m_swaps{0};
    std::atomic<size_t> m_refused{0};
    std::thread m_thread;
};

}  // namespace kbo::testing
