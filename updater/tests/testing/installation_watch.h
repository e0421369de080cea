#pragma once
// Watches the folders of an installation while a launcher works on it and numbers the
// changes it sees: entries created, removed and renamed in the root, in versions/, in
// every folder created directly in versions/ (staging folders) and in every version
// folder present at the start (so its removal is seen entry by entry). A test can act
// at the change of a chosen number, for instance kill the launcher there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kbo::testing {

namespace fs = std::filesystem;

class InstallationWatch {
public:
    // Starts watching `root` at once; fails the test when a watch cannot be set up.
    explicit InstallationWatch(const fs::path& root);
    ~InstallationWatch();
    InstallationWatch(const InstallationWatch&) = delete;
    InstallationWatch& operator=(const InstallationWatch&) = delete;

    // Runs `action` on the watching thread `delay` after the change numbered `change`
    // (counted from 1) was seen. Call before the watched work starts.
    void act_at(size_t change, std::chrono::microseconds delay, std::function<void()> action);
    // Stops watching; changes after this are not seen. Returns the changes seen, each
    // described as "<folder>/<name> <what>" with random hex names written as "*" (for
    // example "versions/.stage-* created", "state.json renamed to").
    std::vector<std::string> stop();

private:
    void watch_folder(const fs::path& folder, std::string label);
    void serve();

    int m_inotify = -1;
    int m_wake = -1;  // an eventfd that ends the watching thread
    std::map<int, std::string> m_labels;  // watch descriptor -> folder label
    fs::path m_root;

    std::mutex m_mutex;
    std::vector<std::string> m_changes;
    size_t m_act_at = 0;
    std::chrono::microseconds m_delay{0};
    std::function<void()> m_action;
    std::thread m_thread;
    bool m_stopped = false;
};

// `name` with every run of 32 or more hex digits replaced by "*".
std::string without_random_names(const std::string& name);

}  // namespace kbo::testing
