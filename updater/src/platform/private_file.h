#pragma once
// Files that only their owner may read (secret keys of the publisher tool), and folders
// that only their owner and the system's administrators may change (installations).

#include <filesystem>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo::platform {

// Creates a new file (fails if the name exists, a link included) that only the current
// user can read and write (mode 0600 on POSIX), open for writing.
Result<File> create_new_private(const std::filesystem::path& path);

// Creates one folder (its parent must exist) that others may read but only the current
// user and the system's administrators may change, whatever the parent folder lets
// others do, so that it passes others_can_change and so does everything created below
// it: mode 0755 on POSIX (a umask can only take bits away); on Windows a protected access
// list for the user, SYSTEM and Administrators, which everything below inherits.
Status create_private_dir(const std::filesystem::path& path);

}  // namespace kbo::platform
