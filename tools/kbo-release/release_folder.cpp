#include "release_folder.h"

#include <optional>

#include "common/text.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "files/scan.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "platform/sha256.h"

namespace kbo::release_tool {

namespace {

Error refused(Error error) { return std::move(error).context(k_release_refused); }

Error refused(std::string_view text) { return refused(Error::msg(text)); }

// What is wrong with a refused path, named with the path; the launcher's own message
// stays as the cause.
std::string path_rule_text(const std::string& path, const Error& rule) {
    const std::string& why = rule.innermost();
    if (why == k_windows_name_not_allowed) return fill(k_path_rule_name, {path});
    if (why == k_windows_name_reserved) return fill(k_path_rule_reserved, {path});
    if (why == k_database_or_key) return fill(k_path_rule_key, {path});
    return fill(k_path_rule_length, {path});
}

std::string kind_text(const std::string& path, platform::EntryKind kind) {
    switch (kind) {
        case platform::EntryKind::Link: return fill(k_release_is_link, {path});
        case platform::EntryKind::Directory: return fill(k_release_is_folder, {path});
        default: return fill(k_release_is_special, {path});
    }
}

// The launcher's scan names no path in its errors. This repeats its walk (same listing
// order, same rules) only to find the package path at which it stopped, and says what
// is wrong there.
std::optional<std::string> locate_refused_path(const std::filesystem::path& dir, const std::string& prefix) {
    if (!check_dir(dir).ok()) return prefix;
    auto names = platform::list_dir(dir);
    if (!names.ok()) return prefix;
    for (const auto& native : names.value()) {
        const auto name = platform::native_to_utf8(native);
        if (!name) return prefix;
        const std::string relative = prefix + "/" + *name;
        if (auto rule = check_package_path(relative); !rule.ok()) return path_rule_text(relative, rule.error());
        const std::filesystem::path full = dir / native;
        const auto kind = platform::link_kind(full);
        if (!kind.ok()) return relative;
        if (*kind == platform::EntryKind::Directory) {
            if (auto found = locate_refused_path(full, relative)) return found;
        } else if (*kind != platform::EntryKind::RegularFile) {
            return kind_text(relative, *kind);
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<ReleaseFile>> scan_release_folder(const std::filesystem::path& dir) {
    {
        auto checked = check_dir(dir);
        if (!checked.ok()) return refused(std::move(checked).error());
    }
    auto names = platform::list_dir(dir);
    if (!names.ok()) return refused(std::move(names).error());
    bool seen[k_release_executables.size()] = {};
    bool assets_seen = false;
    for (const auto& native : names.value()) {
        const auto name = platform::native_to_utf8(native);
        if (!name) return refused(Error::msg(k_file_name_not_unicode));
        if (*name == k_assets_dir) {
            assets_seen = true;
            continue;
        }
        bool executable = false;
        for (size_t i = 0; i < k_release_executables.size(); ++i) {
            if (*name != k_release_executables[i]) continue;
            auto kind = platform::link_kind(dir / native);
            if (!kind.ok()) return refused(std::move(kind).error());
            if (*kind != platform::EntryKind::RegularFile) return refused(kind_text(*name, *kind));
            seen[i] = executable = true;
        }
        if (!executable) return refused(fill(k_release_entry_unexpected, {*name}));
    }
    std::vector<ReleaseFile> files;
    for (size_t i = 0; i < k_release_executables.size(); ++i) {
        if (!seen[i]) return refused(fill(k_release_executable_missing, {k_release_executables[i]}));
        files.push_back({std::string(k_release_executables[i]), dir / k_release_executables[i]});
    }
    if (!assets_seen) return refused(k_release_assets_missing);

    const std::filesystem::path assets = dir / k_assets_dir;
    auto scanned = scan_assets(assets, k_assets_dir, check_package_path);
    if (!scanned.ok()) {
        Error error = std::move(scanned).error();
        if (auto where = locate_refused_path(assets, std::string(k_assets_dir))) error = std::move(error).context(*where);
        return refused(std::move(error));
    }
    for (std::string& path : scanned.value()) {
        // Package paths are "/"-joined; on disk each piece is a folder level.
        std::filesystem::path source = dir;
        size_t start = 0;
        for (;;) {
            const size_t slash = path.find('/', start);
            source /= platform::utf8_to_native(std::string_view(path).substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        files.push_back({std::move(path), std::move(source)});
    }
    return files;
}

Result<std::vector<uint64_t>> release_file_sizes(const std::vector<ReleaseFile>& files) {
    std::vector<uint64_t> sizes;
    sizes.reserve(files.size());
    for (const ReleaseFile& file : files) {
        auto opened = open_checked(file.source);
        if (!opened.ok()) return refused(std::move(opened).error());
        auto size = opened->size();
        if (!size.ok()) return refused(std::move(size).error());
        sizes.push_back(*size);
    }
    return sizes;
}

Manifest sized_manifest(Manifest header, const std::vector<ReleaseFile>& files, const std::vector<uint64_t>& sizes) {
    header.files.clear();
    for (size_t i = 0; i < files.size(); ++i) {
        // The index in decimal, zero-padded: well-formed hex and different for every
        // file, so no two placeholders can conflict in size.
        std::string digest = std::to_string(i);
        digest.insert(0, k_sha256_hex_digits - digest.size(), '0');
        header.files.push_back(OwnedEntry{files[i].path, sizes[i], std::move(digest)});
    }
    return header;
}

Result<OwnedEntry> hash_release_file(const ReleaseFile& file, uint64_t expected_size, Progress& progress) {
    KBO_TRY_ASSIGN(platform::File opened, open_checked(file.source));
    std::vector<unsigned char> buffer(k_hash_chunk_bytes);
    platform::Sha256 hash;
    uint64_t total = 0;
    for (;;) {
        KBO_TRY_ASSIGN(const size_t n, opened.read(buffer));
        if (n == 0) break;
        if (n > expected_size - total) return Error::msg(k_release_file_changed, {file.path});
        total += n;
        hash.update(std::span(buffer.data(), n));
        progress.advance(n);
    }
    if (total != expected_size) return Error::msg(k_release_file_changed, {file.path});
    progress.file_done();
    return OwnedEntry{file.path, total, hex_lower(hash.finish())};
}

}  // namespace kbo::release_tool
