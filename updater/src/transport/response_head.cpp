#include "transport/response_head.h"

#include <algorithm>

#include "common/text.h"

namespace kbo {

namespace {

constexpr std::string_view k_no_digits = "no digits";
constexpr std::string_view k_invalid_digit = "invalid digit";
constexpr std::string_view k_number_too_large = "number too large";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "HTTP/<version> <3 digits>[ <reason>]": the status code, or 0.
int parse_status_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) != 0) return 0;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    const std::string_view code = line.substr(space + 1, 3);
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return 0;
    if (line.size() > space + 4 && line[space + 4] != ' ') return 0;
    const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return status;
}

// Calls `each` with every comma-separated element of a list value, trimmed; empty
// elements are skipped.
template <typename Each>
void for_each_token(std::string_view list, Each each) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view token = trim_spaces(list.substr(0, comma));
        if (!token.empty()) each(token);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Only these announce that the answer is still to come. Any other 1xx (101 Switching
// Protocols, which nobody asked for, 102 or an unassigned code) ends the exchange as
// far as the client is concerned and is judged like any other unexpected status.
bool is_interim(int status) { return status == 100 || status == 103; }

}  // namespace

bool is_chunked(const ResponseHead& head) {
    std::string_view last;
    for (const auto& value : head.transfer_encodings) for_each_token(value, [&last](std::string_view t) { last = t; });
    return ascii_iequals(last, "chunked");
}

bool keeps_connection(const ResponseHead& head) { return head.http_1_1 && !head.connection_close; }

ResponseHeadReader::Progress ResponseHeadReader::add_line(std::string_view raw) {
    if (m_complete) return Progress::Complete;
    const std::string_view line = strip_line_end(raw);
    if (m_at_block_start) {
        const int status = parse_status_line(line);
        if (status == 0) return Progress::Malformed;
        m_head = ResponseHead();
        m_head.status = status;
        m_head.http_1_1 = line.rfind("HTTP/1.1 ", 0) == 0;
        m_at_block_start = false;
        return Progress::More;
    }
    if (line.empty()) {
        if (is_interim(m_head.status)) {
            m_at_block_start = true;
            return Progress::More;
        }
        m_complete = true;
        return Progress::Complete;
    }
    if (line.front() == ' ' || line.front() == '\t') return Progress::Malformed;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Progress::Malformed;
    const std::string_view name = line.substr(0, colon);
    // "Content-Length : 2" would otherwise be an unknown field and its length missed.
    if (name.find_first_of(" \t") != std::string_view::npos) return Progress::Malformed;
    const std::string_view value = trim_spaces(line.substr(colon + 1));
    if (ascii_iequals(name, "Content-Encoding")) {
        m_head.content_encodings.emplace_back(value);
    } else if (ascii_iequals(name, "Content-Length")) {
        m_head.content_lengths.emplace_back(value);
    } else if (ascii_iequals(name, "Content-Range")) {
        m_head.content_ranges.emplace_back(value);
    } else if (ascii_iequals(name, "Transfer-Encoding")) {
        m_head.has_transfer_encoding = true;
        m_head.transfer_encodings.emplace_back(value);
    } else if (ascii_iequals(name, "Connection")) {
        for_each_token(value, [this](std::string_view token) {
            if (ascii_iequals(token, "close")) m_head.connection_close = true;
        });
    }
    return Progress::More;
}

Result<uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return Error::msg(k_no_digits);
    uint64_t n = 0;
    for (char c : value) {
        if (!is_digit(c)) return Error::msg(k_invalid_digit);
        const auto digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return Error::msg(k_number_too_large);
        n = n * 10 + digit;
    }
    return n;
}

std::optional<uint64_t> range_whole_size(const ResponseHead& head, const ByteRange& range) {
    if (range.whole == WholeSize::Known) return range.size;
    if (head.content_ranges.size() != 1) return std::nullopt;
    const std::string_view value = head.content_ranges.front();
    const size_t slash = value.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The exact comparison of the whole value follows, so a number in another spelling
    // ("+5", "05") fails there.
    const Result<uint64_t> size = parse_content_length(value.substr(slash + 1));
    if (!size.ok() || *size == 0 || *size > range.size) return std::nullopt;
    return *size;
}

Result<std::optional<uint64_t>> check_response(const ResponseHead& head, uint64_t bound, Exact exact,
                                               const std::optional<ByteRange>& range) {
    if (head.status >= 400) return Error::msg(k_http_status_failed, {std::to_string(head.status)});
    const bool partial = head.status == 206 && range && range->valid();
    if (partial) {
        const std::optional<uint64_t> whole = range_whole_size(head, *range);
        if (!whole) return Error::msg(k_unexpected_http_response);
        const uint64_t last = std::min(range->last(), *whole - 1);
        const std::string expected = "bytes " + std::to_string(range->from) + "-" + std::to_string(last) + "/" +
                                     std::to_string(*whole);
        if (range->from > last || head.content_ranges.size() != 1 || head.content_ranges.front() != expected) {
            return Error::msg(k_unexpected_http_response);
        }
        // The bytes asked for, and nothing but them, with their length declared.
        if (head.content_lengths.empty()) return Error::msg(k_unexpected_http_size);
        bound = last - range->from + 1;
        exact = Exact::Yes;
    } else if (head.status != 200) {
        return Error::msg(k_unexpected_http_response);
    }
    for (const auto& coding : head.content_encodings) {
        if (!ascii_iequals(coding, "identity")) return Error::msg(k_compressed_http_response);
    }
    if (head.content_lengths.empty()) return std::optional<uint64_t>();
    if (head.content_lengths.size() > 1 || head.has_transfer_encoding) {
        return Error::msg(k_ambiguous_http_response);
    }
    auto length = parse_content_length(head.content_lengths.front());
    if (!length.ok()) return std::move(length).error().context(k_invalid_http_size);
    if (*length > bound || (exact == Exact::Yes && *length != bound)) {
        return Error::msg(k_unexpected_http_size);
    }
    return std::optional<uint64_t>(*length);
}

}  // namespace kbo
