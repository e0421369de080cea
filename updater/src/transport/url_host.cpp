#include "transport/url_host.h"

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "transport/idna.h"
#include "transport/percent_encode.h"

namespace kbo {

namespace {

constexpr std::string_view k_invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view k_invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view k_unclosed_ipv6 = "unclosed IPv6 address";
constexpr std::string_view k_invalid_domain_character = "invalid domain character";
constexpr std::string_view k_invalid_host_character = "invalid host character";

// Numbers beyond this value all fail the same checks, so parsing stops growing there.
constexpr std::uint64_t k_number_cap = std::uint64_t{1} << 40;

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix);
// none when the part is not a number. Values saturate at k_number_cap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > k_number_cap) value = k_number_cap;
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Error::msg(k_invalid_ipv4);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return Error::msg(k_invalid_ipv4);
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Error::msg(k_invalid_ipv4);
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Error::msg(k_invalid_ipv4);
    std::uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    const Error failure = Error::msg(k_invalid_ipv6);
    std::array<std::uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    const auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return failure;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return failure;
        if (at(p) == ':') {
            if (compress) return failure;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return failure;
            p -= length;
            if (piece_index > 6) return failure;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return failure;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return failure;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return failure;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return failure;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return failure;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return failure;
        } else if (at(p) != -1) {
            return failure;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return failure;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<size_t> compress;
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        for (unsigned v = address[i]; ; v >>= 4) {
            piece.insert(piece.begin(), digits[v & 0xF]);
            if (v < 0x10) break;
        }
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

Result<Host> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return Error::msg(k_invalid_host_character);
        }
    }
    Host host;
    host.kind = HostKind::opaque;
    host.text = url_detail::percent_encode(input, url_detail::EncodeSet::c0_control);
    return host;
}

}  // namespace

std::string Host::serialize() const {
    switch (kind) {
    case HostKind::ipv4:
        return serialize_ipv4(ipv4);
    case HostKind::ipv6:
        return "[" + serialize_ipv6(ipv6) + "]";
    case HostKind::domain:
    case HostKind::opaque:
        return text;
    case HostKind::none:
    case HostKind::empty:
        return "";
    }
    return "";
}

namespace url_detail {

Result<Host> parse_host(std::string_view input, HostMode mode) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error::msg(k_unclosed_ipv6);
        KBO_TRY_ASSIGN(const auto address, parse_ipv6(input.substr(1, input.size() - 2)));
        Host host;
        host.kind = HostKind::ipv6;
        host.ipv6 = address;
        return host;
    }
    if (mode == HostMode::opaque) return parse_opaque_host(input);

    const std::string decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) return Error::msg(k_invalid_domain_character);
    KBO_TRY_ASSIGN(std::string ascii, domain_to_ascii(decoded));
    for (char c : ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return Error::msg(k_invalid_domain_character);
        }
    }
    Host host;
    if (ends_in_a_number(ascii)) {
        KBO_TRY_ASSIGN(host.ipv4, parse_ipv4(ascii));
        host.kind = HostKind::ipv4;
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(ascii);
    return host;
}

}  // namespace url_detail
}  // namespace kbo
