#pragma once
// A hostile writer for folder races: on a thread of its own it swaps folders for links
// to a folder elsewhere and back, over and over, while the code under test walks them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace kbo::testing {

namespace fs = std::filesystem;

// Why the link races are skipped on Windows.
inline constexpr const char* k_link_race_not_on_windows =
    "the swapping needs folder links made many times a second; wine makes them only through a Unix process (see "
    "testing::make_link), and an open folder cannot be renamed on Windows";

class LinkSwapper {
public:
    // The folder to swap in step `n`, or none when there is nothing to swap yet.
    using Victims = std::function<std::optional<fs::path>(size_t n)>;

    // Starts swapping at once: each victim is renamed into `stash`, a link to `outside`
    // takes its name, and after `hold` the link goes and the folder comes back. Every
    // step may fail when the walk got there first; a victim that cannot come back stays
    // in `stash`. POSIX only: Windows renames no open folder, and wine makes folder links
    // only through a Unix process.
    LinkSwapper(Victims victims, fs::path outside, fs::path stash,
                std::chrono::microseconds hold = std::chrono::microseconds(0));
    ~LinkSwapper() { stop(); }
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    void stop();
    // How many links took a folder's name so far.
    size_t swaps() const { return m_swaps; }
    // Waits (at most 30 s) until the first swap was made, so that a walk that follows
    // runs into a race under way (a thread can take long to start on a loaded machine).
    bool wait_for_first_swap() const;

private:
    void run();

    Victims m_victims;
    fs::path m_outside, m_stash;
    std::chrono::microseconds m_hold;
    std::atomic<bool> m_done{false};
    std::atomic<size_t> m_swaps{0};
    std::thread m_thread;
};

}  // namespace kbo::testing
