#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include "platform/os_error.h"

namespace kbo::platform {

Status fill_random(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
        const size_t left = out.size() - done;
        const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return os_error(static_cast<int>(::RtlNtStatusToDosError(status)));
        done += chunk;
    }
    return ok();
}

}  // namespace kbo::platform
