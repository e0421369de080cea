#include "testing/link_swapper.h"

#include <string>
#include <system_error>
#include <utility>

namespace kbo::testing {

LinkSwapper::LinkSwapper(Victims victims, fs::path outside, fs::path stash, std::chrono::microseconds hold)
    : m_victims(std::move(victims)), m_outside(std::move(outside)), m_stash(std::move(stash)), m_hold(hold) {
    m_thread = std::thread([this] { run(); });
}

void LinkSwapper::stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
}

bool LinkSwapper::wait_for_first_swap() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_swaps == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

void LinkSwapper::run() {
    for (size_t n = 0; !m_done; ++n) {
        const std::optional<fs::path> victim = m_victims(n);
        if (!victim) {
            std::this_thread::yield();
            continue;
        }
        const fs::path away = m_stash / std::to_string(n);
        std::error_code ec;
        fs::rename(*victim, away, ec);
        if (ec) continue;
        fs::create_directory_symlink(m_outside, *victim, ec);
        if (!ec) ++m_swaps;
        if (m_hold.count() > 0) {
            std::this_thread::sleep_for(m_hold);
        } else {
            std::this_thread::yield();
        }
        // Only a link is removed here, never a folder the walk made meanwhile.
        if (fs::is_symlink(fs::symlink_status(*victim, ec))) fs::remove(*victim, ec);
        fs::rename(away, *victim, ec);
    }
}

}  // namespace kbo::testing
