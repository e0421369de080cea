#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.h"

namespace kbo::platform {

Status fill_random(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

}  // namespace kbo::platform
