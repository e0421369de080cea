#include "testing/installation_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace kbo::testing {

namespace {

constexpr uint32_t k_entry_changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::string_view k_staging_prefix = ".stage-";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string what_of(uint32_t mask) {
    if (mask & IN_CREATE) return "created";
    if (mask & IN_DELETE) return "removed";
    if (mask & IN_MOVED_FROM) return "renamed from";
    if (mask & IN_MOVED_TO) return "renamed to";
    return "changed";
}

}  // namespace

std::string without_random_names(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t j = i;
        while (j < name.size() && is_hex(name[j])) ++j;
        if (j - i >= 32) {
            out += '*';
            i = j;
        } else if (j > i) {
            out.append(name, i, j - i);
            i = j;
        } else {
            out += name[i++];
        }
    }
    return out;
}

InstallationWatch::InstallationWatch(const fs::path& root) : m_root(root) {
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_inotify < 0 || m_wake < 0) {
        ADD_FAILURE() << "cannot watch the installation: " << std::strerror(errno);
        m_stopped = true;
        return;
    }
    watch_folder(root, "");
    watch_folder(root / "versions", "versions/");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
        if (entry.is_directory()) {
            watch_folder(entry.path(), "versions/" + without_random_names(entry.path().filename().string()) + "/");
        }
    }
    m_thread = std::thread([this] { serve(); });
}

InstallationWatch::~InstallationWatch() {
    (void)stop();
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_wake >= 0) ::close(m_wake);
}

void InstallationWatch::watch_folder(const fs::path& folder, std::string label) {
    const int wd = ::inotify_add_watch(m_inotify, folder.c_str(), k_entry_changes | IN_ONLYDIR | IN_DONT_FOLLOW);
    // A staging folder may be gone again before its watch is added; that is no fault.
    if (wd >= 0) m_labels[wd] = std::move(label);
}

void InstallationWatch::act_at(size_t change, std::chrono::microseconds delay, std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_act_at = change;
    m_delay = delay;
    m_action = std::move(action);
}

std::vector<std::string> InstallationWatch::stop() {
    if (!m_stopped) {
        m_stopped = true;
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
    }
    std::lock_guard lock(m_mutex);
    return m_changes;
}

void InstallationWatch::serve() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto label = m_labels.find(event->wd);
            if (label == m_labels.end() || event->len == 0 || !(event->mask & k_entry_changes)) continue;
            const std::string name = event->name;
            if (label->second == "versions/" && (event->mask & IN_CREATE) && (event->mask & IN_ISDIR) &&
                name.rfind(k_staging_prefix, 0) == 0) {
                watch_folder(m_root / "versions" / name, "versions/" + without_random_names(name) + "/");
            }
            std::function<void()> action;
            std::chrono::microseconds delay{0};
            {
                std::lock_guard lock(m_mutex);
                m_changes.push_back(label->second + without_random_names(name) + " " + what_of(event->mask));
                if (m_action && m_changes.size() == m_act_at) {
                    action = std::move(m_action);
                    m_action = nullptr;
                    delay = m_delay;
                }
            }
            if (action) {
                if (delay.count() > 0) std::this_thread::sleep_for(delay);
                action();
            }
        }
    }
}

}  // namespace kbo::testing
