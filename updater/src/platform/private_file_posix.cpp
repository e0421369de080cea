#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace kbo::platform {

Result<File> create_new_private(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    File file = File::adopt(fd);
    // The umask can only take bits away; this makes sure a group-writable default
    // directory ACL cannot add any.
    if (::fchmod(fd, 0600) != 0) return last_os_error();
    return file;
}

}  // namespace kbo::platform
