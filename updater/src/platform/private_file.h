#pragma once
// Files that only their owner may read: secret keys of the publisher tool.

#include <filesystem>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo::platform {

// Creates a new file (fails if the name exists, a link included) that only the current
// user can read and write (mode 0600 on POSIX), open for writing.
Result<File> create_new_private(const std::filesystem::path& path);

}  // namespace kbo::platform
