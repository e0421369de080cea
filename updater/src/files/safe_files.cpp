#include "files/safe_files.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "files/new_file.h"
#include "platform/os_error.h"
#include "platform/random.h"

namespace kbo {

namespace {
std::string with_path(std::string_view pattern, const fs::path& path) {
    return fill(pattern, {display_path(path)});
}

constexpr size_t k_read_chunk = 64 * 1024;
}  // namespace

Status check_dir(const fs::path& path) {
    auto kind = platform::link_kind(path);
    if (!kind.ok()) return std::move(kind).error().context(with_path(k_folder_missing, path));
    if (*kind != platform::EntryKind::Directory) return Error::msg(with_path(k_unsafe_folder, path));
    return ok();
}

Status check_private_dir(const fs::path& path) {
    KBO_TRY(check_dir(path));
    KBO_TRY_ASSIGN(const bool shared, platform::others_can_change(path));
    if (shared) return Error::msg(with_path(k_unsafe_folder, path));
    return ok();
}

Status check_private_root(const fs::path& path) {
    KBO_TRY(check_private_dir(path));
    KBO_TRY_ASSIGN(const std::optional<fs::path> unsafe, platform::unsafe_folder_above(path));
    if (unsafe) return Error::msg(with_path(k_unsafe_folder, *unsafe));
    return ok();
}

Status ensure_dir(const fs::path& path) {
    auto made = platform::create_dir(path);
    if (made.ok()) return ok();
    if (platform::is_already_exists(made.error())) return check_dir(path);
    return made;
}

Result<platform::File> open_checked(const fs::path& path, FileCheck check) {
    auto kind = platform::link_kind(path);
    if (!kind.ok()) return std::move(kind).error().context(with_path(k_file_missing, path));
    if (*kind != platform::EntryKind::RegularFile) return Error::msg(with_path(k_unsafe_file, path));
    auto file = platform::open_read_nofollow(path);
    if (!file.ok()) return std::move(file).error().context(with_path(k_file_unreadable, path));
    if (check == FileCheck::Private) {
        // Judged on the open file, so that what is read is what was judged.
        KBO_TRY_ASSIGN(const bool others, file->others_can_write());
        if (others) return Error::msg(with_path(k_unsafe_file, path));
    }
    return file;
}

Result<CheckedFile> open_checked_in(const platform::Dir& folder, const platform::NativeString& name,
                                    const fs::path& path, FileCheck check) {
    auto opened = folder.open_read(name);
    if (!opened.ok()) {
        // The entry's own kind tells the failures apart, as open_checked's first look does:
        // nothing there, a link or other kind, or a file that cannot be opened.
        auto kind = folder.kind_of(name);
        if (!kind.ok()) return std::move(kind).error().context(with_path(k_file_missing, path));
        if (*kind != platform::EntryKind::RegularFile) return Error::msg(with_path(k_unsafe_file, path));
        return std::move(opened).error().context(with_path(k_file_unreadable, path));
    }
    if (opened->info.kind != platform::EntryKind::RegularFile) return Error::msg(with_path(k_unsafe_file, path));
    if (check == FileCheck::Private && opened->info.others_can_write) return Error::msg(with_path(k_unsafe_file, path));
    return CheckedFile{std::move(opened->file), opened->info};
}

Result<std::string> read_limited(ByteSource& source, uint64_t limit) {
    // One byte beyond the limit is enough to tell that the content is too long.
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::string content;
    // Room for what the source expects (within the cap) at once: a string grown by
    // doubling would hold up to twice the content, and three times while it moves.
    content.reserve(static_cast<size_t>(std::min(source.size_hint(), cap)));
    std::array<unsigned char, k_read_chunk> chunk;
    while (content.size() < cap) {
        const uint64_t want = std::min<uint64_t>(chunk.size(), cap - content.size());
        KBO_TRY_ASSIGN(const size_t n, source.read(std::span(chunk.data(), static_cast<size_t>(want))));
        if (n == 0) break;
        content.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    if (content.size() > limit) return Error::msg(k_over_limit);
    return content;
}

Result<std::string> read_limited(platform::File file, uint64_t limit) {
    FileSource source(std::move(file));
    return read_limited(source, limit);
}

Result<std::string> read_file_limited(const fs::path& path, uint64_t limit, FileCheck check) {
    KBO_TRY_ASSIGN(platform::File file, open_checked(path, check));
    return read_limited(std::move(file), limit);
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
    KBO_TRY_ASSIGN(NewFile file, NewFile::replacing(target));
    KBO_TRY(file.write(bytes));
    KBO_TRY(file.keep());
    // The new content is in place, but until the folder is flushed a power cut may bring
    // the old one back: a failed flush is reported like any other failed write, so that no
    // caller counts on the replacement (and, say, removes what the old content names).
    const fs::path parent = target.parent_path();
    return platform::sync_dir(parent.empty() ? fs::path(".") : parent);
}

Status write_atomic_in(const platform::Dir& folder, const platform::NativeString& name, const fs::path& target,
                       std::string_view bytes) {
    KBO_TRY_ASSIGN(NewFile file, NewFile::replacing_in(folder, name, target));
    KBO_TRY(file.write(bytes));
    KBO_TRY(file.keep());
    return folder.sync();
}

Result<std::string> random_hex() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::fill_random(bytes).ok()) return Error::msg(k_no_random);
    return hex_lower(bytes);
}

Result<InstanceLock> acquire_instance_lock(const fs::path& path) {
    KBO_TRY_ASSIGN(const bool present, platform::exists(path));
    if (present) {
        KBO_TRY_ASSIGN(platform::File probe, open_checked(path));
        (void)probe.close();
    }
    auto opened = platform::open_or_create_private_rw(path);
    if (!opened.ok()) {
        // A link or FIFO that took the name after the check above.
        auto kind = platform::link_kind(path);
        if (kind.ok() && *kind != platform::EntryKind::RegularFile) return Error::msg(with_path(k_unsafe_file, path));
        return std::move(opened).error();
    }
    platform::File file = std::move(opened).value();
    auto locked = file.try_lock_exclusive();
    if (!locked.ok()) return std::move(locked).error().context(k_instance_active);
    return InstanceLock(std::move(file));
}

}  // namespace kbo
