#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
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

// The signals that end a process waiting at the prompt: while echo is off, each gives
// the terminal its settings back first and then ends the process as it would have.
constexpr int k_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t k_signal_count = std::size(k_ending_signals);

// What the handler needs; set before it is installed, read only by it.
int g_tty = -1;
termios g_saved{};
struct sigaction g_previous[k_signal_count];
bool g_replaced[k_signal_count] = {};

void put_back_handlers() {
    for (size_t i = 0; i < k_signal_count; ++i) {
        if (g_replaced[i]) (void)::sigaction(k_ending_signals[i], &g_previous[i], nullptr);
        g_replaced[i] = false;
    }
}

extern "C" void restore_terminal_and_resend(int signal) {
    // tcsetattr and sigaction are safe in a handler. The signal stays blocked while
    // the handler runs, so the one raised here arrives with the previous disposition
    // as soon as it returns.
    (void)::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    put_back_handlers();
    (void)::raise(signal);
}

// Echo off for as long as it lives, with the handlers above in place.
class EchoOff {
public:
    static Result<EchoOff> start(int tty) {
        termios saved{};
        if (::tcgetattr(tty, &saved) != 0) return last_os_error();
        g_tty = tty;
        g_saved = saved;
        for (size_t i = 0; i < k_signal_count; ++i) {
            struct sigaction previous {};
            if (::sigaction(k_ending_signals[i], nullptr, &previous) != 0) continue;
            // A signal the tool was started to ignore stays ignored.
            if (previous.sa_handler == SIG_IGN) continue;
            struct sigaction handler {};
            handler.sa_handler = restore_terminal_and_resend;
            sigemptyset(&handler.sa_mask);
            for (int other : k_ending_signals) sigaddset(&handler.sa_mask, other);
            handler.sa_flags = SA_RESTART;
            g_previous[i] = previous;
            g_replaced[i] = ::sigaction(k_ending_signals[i], &handler, nullptr) == 0;
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
            Error e = last_os_error();
            put_back_handlers();
            return e;
        }
        return EchoOff(tty, saved);
    }
    ~EchoOff() {
        if (m_tty < 0) return;
        (void)::tcsetattr(m_tty, TCSAFLUSH, &m_saved);
        put_back_handlers();
    }
    EchoOff(EchoOff&& other) noexcept : m_tty(other.m_tty), m_saved(other.m_saved) { other.m_tty = -1; }
    EchoOff& operator=(EchoOff&&) = delete;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    EchoOff(int tty, const termios& saved) : m_tty(tty), m_saved(saved) {}
    int m_tty = -1;
    termios m_saved{};
};

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<size_t> read_terminal_secret(std::string_view prompt, std::span<char> out) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return last_os_error();
    write_all(tty, prompt);
    size_t length = 0;
    std::optional<Error> failed;
    {
        auto echo_off = EchoOff::start(tty);
        if (!echo_off.ok()) {
            ::close(tty);
            return std::move(echo_off).error();
        }
        // One byte at a time, straight into the caller's buffer, so that nothing of the
        // line beyond it is taken from the terminal.
        while (length < out.size()) {
            const ssize_t n = ::read(tty, out.data() + length, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = last_os_error();
                break;
            }
            if (n == 0 || out[length] == '\n') break;
            ++length;
        }
        if (length < out.size()) out[length] = '\0';  // the line feed, if one was read
    }
    ::close(tty);
    if (failed) return std::move(*failed);
    return length;
}

Result<size_t> read_descriptor(int fd, std::span<char> out) {
    size_t length = 0;
    while (length < out.size()) {
        const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    return length;
}

}  // namespace kbo::platform
