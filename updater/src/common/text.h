#pragma once
// Small pure text helpers: hex, ASCII case, UTF-8 validity, path display.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kbo {

// Lower-case hex digits of `bytes`, most significant nibble first.
std::string hex_lower(std::span<const unsigned char> bytes);
// Decodes an even number of hex digits (either case); none on any other input.
std::optional<std::vector<unsigned char>> hex_decode(std::string_view text);
// Exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, size_t length);
// Exactly `length` characters of 0-9, a-f and A-F.
bool is_any_hex(std::string_view text, size_t length);

// The value of one hex digit (either case), -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A-Z folded to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// U+FFFD in UTF-8: what stands in for text that is not valid Unicode.
inline constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";

// `bytes` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_replacing_invalid(std::string_view bytes);
// The UTF-8 form of UTF-16 text, with every lone surrogate replaced by U+FFFD.
std::string utf16_to_utf8_replacing_invalid(std::u16string_view units);

// The path in its display form: as the caller built it, in UTF-8, with what is not
// valid Unicode (bytes on POSIX, lone surrogates on Windows) replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kbo
