#include "platform/private_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace kbo::platform {

Result<FileSharing> file_sharing(const File& file) {
    struct stat st {};
    if (::fstat(file.native_handle(), &st) != 0) return last_os_error();
    const unsigned permissions = static_cast<unsigned>(st.st_mode) & 07777u;
    char mode[8] = {};
    std::snprintf(mode, sizeof mode, "%04o", permissions);
    FileSharing sharing;
    sharing.others_have_access = (permissions & 077u) != 0;
    sharing.mode = mode;
    std::vector<char> buffer(16 * 1024);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        sharing.owner = found->pw_name;
    } else {
        sharing.owner = std::to_string(st.st_uid);
    }
    return sharing;
}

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

Status create_private_dir(const std::filesystem::path& path) {
    // The umask can only take bits away from 0755; a default ACL of the parent is
    // masked by the group bits, which allow no writing either.
    if (::mkdir(path.c_str(), 0755) != 0) return last_os_error();
    return ok();
}

}  // namespace kbo::platform
