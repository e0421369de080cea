#include "files/new_file.h"

#include <utility>

#include "common/text.h"
#include "files/safe_files.h"
#include "platform/private_file.h"

namespace kbo {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view k_temp_prefix = ".tmp-";
}  // namespace

NewFile::NewFile(platform::File file, fs::path path, fs::path target)
    : m_file(std::move(file)), m_path(std::move(path)), m_target(std::move(target)) {}

Result<NewFile> NewFile::replacing(const fs::path& target, platform::FileMode mode) {
    if (!target.has_filename()) return Error::msg(k_no_parent);
    KBO_TRY_ASSIGN(const std::string name, random_hex());
    fs::path temp = target.parent_path() / fill("{}{}", {k_temp_prefix, name});
    KBO_TRY_ASSIGN(platform::File file, platform::create_new(temp, mode));
    return NewFile(std::move(file), std::move(temp), target);
}

Result<NewFile> NewFile::replacing_in(const platform::Dir& folder, const platform::NativeString& name, fs::path target) {
    if (name.empty()) return Error::msg(k_no_parent);
    KBO_TRY_ASSIGN(const std::string random, random_hex());
    const std::string temp = fill("{}{}", {k_temp_prefix, random});
    KBO_TRY_ASSIGN(platform::File file, folder.create_file(platform::utf8_to_native(temp), platform::FileMode::Data));
    NewFile created(std::move(file), target.parent_path() / temp, target);
    created.m_folder = &folder;
    created.m_temp_name = platform::utf8_to_native(temp);
    created.m_target_name = name;
    return created;
}

Result<NewFile> NewFile::private_at(const fs::path& path) {
    KBO_TRY_ASSIGN(platform::File file, platform::create_new_private(path));
    return NewFile(std::move(file), path, fs::path());
}

NewFile::NewFile(NewFile&& other) noexcept
    : m_file(std::move(other.m_file)),
      m_path(std::move(other.m_path)),
      m_target(std::move(other.m_target)),
      m_folder(other.m_folder),
      m_temp_name(std::move(other.m_temp_name)),
      m_target_name(std::move(other.m_target_name)) {
    other.m_path.clear();
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_file = std::move(other.m_file);
        m_path = std::move(other.m_path);
        m_target = std::move(other.m_target);
        m_folder = other.m_folder;
        m_temp_name = std::move(other.m_temp_name);
        m_target_name = std::move(other.m_target_name);
        other.m_path.clear();
    }
    return *this;
}

Status NewFile::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Status NewFile::keep() {
    auto kept = [&]() -> Status {
        KBO_TRY(m_file.sync());
        KBO_TRY(m_file.close());
        if (m_target.empty()) return ok();
        auto renamed = m_folder != nullptr ? m_folder->rename(m_temp_name, *m_folder, m_target_name)
                                           : platform::rename_replace(m_path, m_target);
        if (!renamed.ok()) return std::move(renamed).error().context(k_replace_failed, {display_path(m_target)});
        return ok();
    }();
    if (!kept.ok()) {
        discard();
        return kept;
    }
    m_path.clear();
    return ok();
}

void NewFile::discard() {
    // Closed first: Windows cannot remove a file that is still open.
    m_file = platform::File();
    if (m_path.empty()) return;
    if (m_folder != nullptr) {
        (void)m_folder->remove_file(m_temp_name);
    } else {
        (void)platform::remove_file(m_path);
    }
    m_path.clear();
}

}  // namespace kbo
