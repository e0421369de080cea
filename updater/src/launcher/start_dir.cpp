#include "launcher/start_dir.h"

#include <optional>

#include "files/safe_files.h"
#include "platform/fs.h"
#include "platform/native.h"

namespace kbo::launcher {

StartDir::StartDir(StartDir&& other) noexcept
    : m_token(std::move(other.m_token)), m_path(std::exchange(other.m_path, fs::path())) {}

StartDir& StartDir::operator=(StartDir&& other) noexcept {
    if (this != &other) {
        release();
        m_token = std::move(other.m_token);
        m_path = std::exchange(other.m_path, fs::path());
    }
    return *this;
}

StartDir::~StartDir() { release(); }

void StartDir::release() {
    if (m_path.empty()) return;
    // A game that left other files behind keeps the folder from going; that is accepted.
    (void)platform::remove_file(ready_path());
    (void)platform::remove_empty_dir(m_path);
    m_path.clear();
}

void remove_leftovers(const fs::path& root) {
    auto names = platform::list_dir(root);
    if (!names.ok()) return;
    for (const platform::NativeString& native : *names) {
        const std::optional<std::string> name = platform::native_to_utf8(native);
        if (!name) continue;
        const auto kind = platform::link_kind(root / native);
        if (!kind.ok()) continue;
        if (name->rfind(k_start_dir_prefix, 0) == 0 && *kind == platform::EntryKind::Directory) {
            (void)platform::remove_tree(root / native);
        } else if (name->rfind(".tmp-", 0) == 0 && *kind == platform::EntryKind::RegularFile) {
            (void)platform::remove_file(root / native);
        }
    }
}

Result<StartDir> create_start_dir(const fs::path& root) {
    KBO_TRY_ASSIGN(std::string token, random_hex());
    const fs::path path = start_dir_path(root, token);
    KBO_TRY(platform::create_dir(path));
    return StartDir(std::move(token), path);
}

}  // namespace kbo::launcher
