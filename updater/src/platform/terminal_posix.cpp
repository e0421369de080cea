#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<std::string> read_terminal_secret(std::string_view prompt, size_t limit) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return last_os_error();
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        Error e = last_os_error();
        ::close(tty);
        return e;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    write_all(tty, prompt);
    if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
        Error e = last_os_error();
        ::close(tty);
        return e;
    }
    std::string line;
    std::optional<Error> failed;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = last_os_error();
            break;
        }
        if (n == 0 || c == '\n') break;
        line.push_back(c);
        if (line.size() > limit) break;
    }
    (void)::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (failed) return std::move(*failed);
    return line;
}

Result<std::string> read_descriptor(int fd, size_t limit) {
    std::string data;
    char buffer[4096];
    while (data.size() <= limit) {
        const size_t want = std::min(sizeof buffer, limit + 1 - data.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace kbo::platform
