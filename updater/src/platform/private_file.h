#pragma once
// Files that only their owner may read (secret keys of the publisher tool), and folders
// that only their owner and the system's administrators may change (installations).

#include <filesystem>
#include <string>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo::platform {

// Creates a new file (fails if the name exists, a link included) that only the current
// user can read and write (mode 0600 on POSIX), open for writing.
Result<File> create_new_private(const std::filesystem::path& path);

// Who may use an open file besides its owner, with its mode and owner for messages.
struct FileSharing {
    // Whether the file grants any access to anyone but its owner: on POSIX a permission
    // bit for the group or for others (as ssh judges key files). Windows files are not
    // judged here: always false.
    bool others_have_access = false;
    std::string mode;   // "0644" on POSIX; empty on Windows
    std::string owner;  // the owner's user name, or its number when it has none
};
// How the open file `file` is shared. Fails with the OS error.
Result<FileSharing> file_sharing(const File& file);

// Creates one folder (its parent must exist) that others may read but only the current
// user and the system's administrators may change, whatever the parent folder lets
// others do, so that it passes others_can_change and so does everything created below
// it: mode 0755 on POSIX (a umask can only take bits away); on Windows a protected access
// list for the user, SYSTEM and Administrators, which everything below inherits.
Status create_private_dir(const std::filesystem::path& path);

}  // namespace kbo::platform
