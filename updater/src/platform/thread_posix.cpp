#include "platform/thread.h"

#include <pthread.h>

#include <string>

#include "platform/os_error.h"

namespace kbo::platform {

Status set_current_thread_name(std::string_view name) {
    const std::string text(name);
    const int rc = ::pthread_setname_np(::pthread_self(), text.c_str());
    if (rc != 0) return os_error(rc);
    return ok();
}

}  // namespace kbo::platform
