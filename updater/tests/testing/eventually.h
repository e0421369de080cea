#pragma once
// Waiting for something a test started to come about, without a fixed sleep.

#include <chrono>
#include <thread>

namespace kbo::testing {

// Polls `done` every 20 ms for up to 10 s; whether it came true.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace kbo::testing
