/*
 * Decides whether a path may appear in a release. A path passes if it is one of the release
 * executables, or if it starts with the assets prefix, keeps within the length and depth limits,
 * and has only pieces that check_piece accepts. The first failure decides the message; nothing is
 * read from disk.
 */
#include "manifest/package_path.h"

#include <algorithm>


namespace kbo {

namespace {

// ASCII only, so ':', '\', NUL and the bytes of non-ASCII UTF-8 are refused, and folding A-Z is
// enough to compare names without case.
bool is_piece_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Windows maps these stems to devices whatever extension follows, and ignores the
// spaces before the first dot; "private" is kept out as well.
bool is_reserved_stem(std::string_view stem) {
    if (stem.size() == 3) return stem == "con" || stem == "aux" || stem == "prn" || stem == "nul";
    // "com1" and "lpt0" match; "com10" has five characters and does not.
    if (stem.size() == 4) return (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") && is_digit(stem[3]);
    return stem == "private";
}

bool is_forbidden_kind(std::string_view word) {
    static constexpr std::string_view kinds[] = {"db", "key", "pem", "pfx", "p12", "sqlite", "sqlite3"};
    return std::find(std::begin(kinds), std::end(kinds), word) != std::end(kinds);
}

Status check_piece(std::string_view piece) {
    // The upper bound also keeps the fold below inside its array, and front() and back() need a
    // piece that is not empty.
    if (piece.empty() || piece.size() > k_max_package_piece_bytes) return Error::msg(k_windows_name_not_allowed);
    if (!std::all_of(piece.begin(), piece.end(), is_piece_byte)) return Error::msg(k_windows_name_not_allowed);
    const auto edge = [](char c) { return c == ' ' || c == '.'; };
    // This also refuses "." and "..", so a path cannot climb out of its folder.
    if (edge(piece.front()) || edge(piece.back())) return Error::msg(k_windows_name_not_allowed);

    // A piece is at most 120 bytes: fold it on the stack, not in a new string.
    std::array<char, k_max_package_piece_bytes> folded;
    std::transform(piece.begin(), piece.end(), folded.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view lower(folded.data(), piece.size());
    // "CON .txt" gives "con ", then "con" once the space is trimmed.
    std::string_view stem = lower.substr(0, lower.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (is_reserved_stem(stem)) return Error::msg(k_windows_name_reserved);

    std::string_view rest = lower;
    // Looks at every part between dots, not just the last, and cuts it at its first '-':
    // "a.sqlite3-wal.bak" is refused for "sqlite3", while "my-db.txt" passes.
    for (;;) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (is_forbidden_kind(part.substr(0, part.find('-')))) return Error::msg(k_database_or_key);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return ok();
}

}  // namespace

bool is_release_executable(std::string_view path) {
    return std::find(k_release_executables.begin(), k_release_executables.end(), path) != k_release_executables.end();
}

Status check_package_path(std::string_view path) {
    // Compared byte for byte; a match skips the piece rules.
    if (is_release_executable(path)) return ok();
    if (path.size() < k_assets_prefix.size()) return Error::msg(k_path_not_allowed);
    if (path.size() > k_max_package_path_bytes || path.substr(0, k_assets_prefix.size()) != k_assets_prefix)
        return Error::msg(k_path_not_allowed);
    if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1 > k_max_package_path_pieces)
        return Error::msg(k_path_not_allowed);

    std::string_view rest = path;
    for (;;) {
        const size_t slash = rest.find('/');
        // A doubled or trailing '/' yields an empty piece, which check_piece refuses.
        KBO_TRY(check_piece(rest.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return ok();
}

}  // namespace kbo
