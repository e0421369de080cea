#include "platform/private_file.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/security_win.h"

namespace kbo::platform {

Result<FileSharing> file_sharing(const File&) { return FileSharing{}; }

Result<File> create_new_private(const std::filesystem::path& path) {
    // One entry: the user has full access, and nobody else has any.
    KBO_TRY_ASSIGN(OwnDescriptor descriptor, OwnDescriptor::make(Audience::UserAlone));
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    // CREATE_NEW fails on any existing name, a link included; nobody else opens the file
    // while it is written.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    return File::adopt(reinterpret_cast<NativeHandle>(h));
}

Status create_private_dir(const std::filesystem::path& path) {
    KBO_TRY_ASSIGN(OwnDescriptor descriptor, OwnDescriptor::make(Audience::InstallationFolder));
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    if (!::CreateDirectoryW(path.c_str(), &attributes)) return last_os_error();
    return ok();
}

}  // namespace kbo::platform
