// The passphrase prompt on a real terminal: a pseudo-terminal whose other end the test
// holds, with a child process that has it as its controlling terminal.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace kbo::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_prompt = "Passphrase: ";
constexpr int k_read_the_secret = 0;
constexpr int k_read_something_else = 1;
constexpr int k_no_terminal = 2;

// A child that reads a secret at the prompt of its own controlling terminal, the slave
// of a pseudo-terminal; the test speaks through the master.
class PromptChild {
public:
    PromptChild() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        const std::string slave = ::ptsname(m_master);
        // The test's own look at the terminal's settings.
        m_slave = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        m_pid = ::fork();
        if (m_pid == 0) {
            // A new session whose controlling terminal is the slave; only what is safe
            // after fork, then the code under test.
            ::setsid();
            const int tty = ::open(slave.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(k_no_terminal);
            char secret[16] = {};
            auto read = read_terminal_secret(k_prompt, std::span(secret, sizeof secret));
            ::_exit(read.ok() && std::string_view(secret, *read) == "s3cret" ? k_read_the_secret : k_read_something_else);
        }
    }
    ~PromptChild() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }
    bool started() const { return m_master >= 0 && m_slave >= 0 && m_pid > 0; }

    // What the terminal showed until `until` appeared, or 5 s passed.
    std::string shown_until(std::string_view until) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (m_shown.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_master, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) break;
            m_shown.append(buffer, static_cast<size_t>(n));
        }
        return m_shown;
    }
    // Whether the terminal echoes what is typed now.
    bool echoes() const {
        termios now{};
        return ::tcgetattr(m_slave, &now) == 0 && (now.c_lflag & ECHO) != 0;
    }
    void type(std::string_view keys) { (void)::write(m_master, keys.data(), keys.size()); }
    // The child's wait status once it has ended, or none after 5 s.
    std::optional<int> status() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!m_status && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return m_status;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_shown;
};

TEST(TerminalSecret, IsReadWithoutEchoAndEchoComesBack) {
    PromptChild child;
    ASSERT_TRUE(child.started());
    EXPECT_NE(child.shown_until(k_prompt).find(k_prompt), std::string::npos);
    // The prompt is written before echo goes off; wait until it is.
    for (int i = 0; i < 500 && child.echoes(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(child.echoes());
    child.type("s3cret\n");
    const auto status = child.status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), k_read_the_secret);
    // Only the line end is echoed.
    EXPECT_EQ(child.shown_until("\n").find("s3cret"), std::string::npos);
    EXPECT_TRUE(child.echoes());
}

TEST(TerminalSecret, CtrlCAtThePromptGivesTheEchoBack) {
    PromptChild child;
    ASSERT_TRUE(child.started());
    child.shown_until(k_prompt);
    for (int i = 0; i < 500 && child.echoes(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(child.echoes());
    child.type("s3c\x03");
    const auto status = child.status();
    ASSERT_TRUE(status);
    // Ended by the signal, as it would have been without the prompt.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    EXPECT_TRUE(child.echoes());
}

}  // namespace
}  // namespace kbo::platform
