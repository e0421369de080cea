#include "transport/url.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/text.h"
#include "transport/percent_encode.h"
#include "transport/url_host.h"

namespace kbo {

using url_detail::EncodeSet;
using url_detail::HostMode;
using url_detail::percent_encode_append;

namespace {

constexpr std::string_view k_relative_without_base = "relative URL without a base";
constexpr std::string_view k_missing_host = "missing host";
constexpr std::string_view k_invalid_port = "invalid port";
constexpr std::string_view k_port_out_of_range = "port out of range";

// Ports above this are out of range; digits beyond it no longer change the outcome.
constexpr std::uint32_t k_max_port = 65535;

constexpr char k_eof = -1;  // never a byte of the prepared input, which is valid UTF-8

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The parser works on bytes of valid UTF-8: every byte of a multi-byte sequence is
// above 0x7F, is never a delimiter and is percent-encoded byte by byte, which is
// the same as handling the code point whole. Invalid sequences become U+FFFD, as
// decoding the input to code points would make them. Tabs and newlines are dropped
// everywhere; C0 controls and spaces at either end only for a fresh parse.
enum class Trim { ends, none };

std::string prepare_input(std::string_view raw, Trim trim) {
    if (trim == Trim::ends) {
        while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
        while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    }
    // Decoded first, as the input would be to code points: a tab or newline inside a
    // broken sequence must not join its bytes into a valid one. No ASCII byte is part
    // of a valid multi-byte sequence or of U+FFFD, so dropping them afterwards is exact.
    std::string out = utf8_replacing_invalid(raw);
    std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The basic URL parser's state machine. Only the scheme states take a state
// override, because the scheme is the only component this type lets callers set
// through the parser.
class UrlParser {
public:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };
    enum class Override { none, scheme_start };

    UrlParser(std::string input, Url& url, const Url* base, Override override)
        : m_input(std::move(input)), m_url(url), m_base(base), m_override(override) {}

    Status run();

private:
    char at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<size_t>(i) < m_input.size() ? m_input[static_cast<size_t>(i)] : k_eof;
    }
    bool remaining_starts_with(char c) const { return at(m_p + 1) == c; }
    std::string_view rest_from_pointer() const {
        return std::string_view(m_input).substr(static_cast<size_t>(std::max<std::ptrdiff_t>(m_p, 0)));
    }
    bool special() const { return is_special_scheme(m_url.m_scheme); }
    bool includes_credentials() const { return !m_url.m_username.empty() || !m_url.m_password.empty(); }
    void shorten_path();
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }
    void copy_path_from_base() {
        m_url.m_opaque_path = m_base->m_opaque_path;
        m_url.m_path = m_base->m_path;
        m_url.m_opaque = m_base->m_opaque;
    }

    // One step of the machine; sets m_done when a state override ends the parse.
    Status step(char c);

    std::string m_input;
    Url& m_url;
    const Url* m_base;
    Override m_override;
    State m_state = State::scheme_start;
    std::ptrdiff_t m_p = 0;
    std::string m_buffer;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    bool m_done = false;
};

void UrlParser::shorten_path() {
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

Status UrlParser::run() {
    for (;; ++m_p) {
        KBO_TRY(step(at(m_p)));
        if (m_done) return ok();
        if (m_p >= static_cast<std::ptrdiff_t>(m_input.size())) return ok();
    }
}

Status UrlParser::step(char c) {
    Url& url = m_url;
    const bool eof = m_p >= static_cast<std::ptrdiff_t>(m_input.size());
    const bool has_override = m_override != Override::none;

    switch (m_state) {
    case State::scheme_start:
        if (is_ascii_alpha(c)) {
            m_buffer += ascii_lower(c);
            m_state = State::scheme;
        } else if (!has_override) {
            m_state = State::no_scheme;
            --m_p;
        } else {
            return Error::msg("invalid scheme");
        }
        return ok();

    case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            m_buffer += ascii_lower(c);
        } else if (c == ':') {
            if (has_override) {
                // The setter refuses changes that would change how the rest reads.
                const bool buffer_special = is_special_scheme(m_buffer);
                if (special() != buffer_special || ((includes_credentials() || url.m_port) && m_buffer == "file") ||
                    (url.m_scheme == "file" && url.m_host.kind == HostKind::empty)) {
                    m_done = true;
                    return ok();
                }
            }
            url.m_scheme = m_buffer;
            if (has_override) {
                if (url.m_port && url.m_port == default_port(url.m_scheme)) url.m_port.reset();
                m_done = true;
                return ok();
            }
            m_buffer.clear();
            if (url.m_scheme == "file") {
                m_state = State::file;
            } else if (special() && m_base != nullptr && m_base->m_scheme == url.m_scheme) {
                m_state = State::special_relative_or_authority;
            } else if (special()) {
                m_state = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
                m_state = State::path_or_authority;
                ++m_p;
            } else {
                url.m_opaque_path = true;
                url.m_opaque.clear();
                m_state = State::opaque_path;
            }
        } else if (!has_override) {
            m_buffer.clear();
            m_state = State::no_scheme;
            m_p = -1;
        } else {
            return Error::msg("invalid scheme");
        }
        return ok();

    case State::no_scheme:
        if (m_base == nullptr || (m_base->m_opaque_path && c != '#')) {
            return Error::msg(k_relative_without_base);
        }
        if (m_base->m_opaque_path && c == '#') {
            url.m_scheme = m_base->m_scheme;
            copy_path_from_base();
            url.m_query = m_base->m_query;
            url.m_fragment = std::string();
            m_state = State::fragment;
        } else if (m_base->m_scheme != "file") {
            m_state = State::relative;
            --m_p;
        } else {
            m_state = State::file;
            --m_p;
        }
        return ok();

    case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
            m_state = State::special_authority_ignore_slashes;
            ++m_p;
        } else {
            m_state = State::relative;
            --m_p;
        }
        return ok();

    case State::path_or_authority:
        if (c == '/') {
            m_state = State::authority;
        } else {
            m_state = State::path;
            --m_p;
        }
        return ok();

    case State::relative:
        url.m_scheme = m_base->m_scheme;
        if (c == '/') {
            m_state = State::relative_slash;
        } else if (special() && c == '\\') {
            m_state = State::relative_slash;
        } else {
            copy_authority_from_base();
            copy_path_from_base();
            url.m_query = m_base->m_query;
            if (c == '?') {
                url.m_query = std::string();
                m_state = State::query;
            } else if (c == '#') {
                url.m_fragment = std::string();
                m_state = State::fragment;
            } else if (!eof) {
                url.m_query.reset();
                shorten_path();
                m_state = State::path;
                --m_p;
            }
        }
        return ok();

    case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
            m_state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            m_state = State::authority;
        } else {
            copy_authority_from_base();
            m_state = State::path;
            --m_p;
        }
        return ok();

    case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
            m_state = State::special_authority_ignore_slashes;
            ++m_p;
        } else {
            m_state = State::special_authority_ignore_slashes;
            --m_p;
        }
        return ok();

    case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
            m_state = State::authority;
            --m_p;
        }
        return ok();

    case State::authority:
        if (c == '@') {
            if (m_at_sign_seen) m_buffer.insert(0, "%40");
            m_at_sign_seen = true;
            for (char b : m_buffer) {
                if (b == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                percent_encode_append(m_password_token_seen ? url.m_password : url.m_username,
                                      std::string_view(&b, 1), EncodeSet::userinfo);
            }
            m_buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (m_at_sign_seen && m_buffer.empty()) return Error::msg(k_missing_host);
            m_p -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            m_state = State::host;
        } else {
            m_buffer += c;
        }
        return ok();

    case State::host:
        if (c == ':' && !m_inside_brackets) {
            if (m_buffer.empty()) return Error::msg(k_missing_host);
            KBO_TRY_ASSIGN(url.m_host,
                           url_detail::parse_host(m_buffer, special() ? HostMode::special : HostMode::opaque));
            m_buffer.clear();
            m_state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --m_p;
            if (special() && m_buffer.empty()) return Error::msg(k_missing_host);
            if (m_buffer.empty()) {
                url.m_host = Host{HostKind::empty, {}, 0, {}};
            } else {
                KBO_TRY_ASSIGN(url.m_host,
                               url_detail::parse_host(m_buffer, special() ? HostMode::special : HostMode::opaque));
            }
            m_buffer.clear();
            m_state = State::path_start;
        } else {
            if (c == '[') m_inside_brackets = true;
            if (c == ']') m_inside_brackets = false;
            m_buffer += c;
        }
        return ok();

    case State::port:
        if (is_ascii_digit(c)) {
            m_buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!m_buffer.empty()) {
                std::uint32_t port = 0;
                for (char d : m_buffer) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    if (port > k_max_port) return Error::msg(k_port_out_of_range);
                }
                const auto value = static_cast<std::uint16_t>(port);
                if (default_port(url.m_scheme) == value) {
                    url.m_port.reset();
                } else {
                    url.m_port = value;
                }
                m_buffer.clear();
            }
            m_state = State::path_start;
            --m_p;
        } else {
            return Error::msg(k_invalid_port);
        }
        return ok();

    case State::file:
        url.m_scheme = "file";
        url.m_host = Host{HostKind::empty, {}, 0, {}};
        if (c == '/' || c == '\\') {
            m_state = State::file_slash;
        } else if (m_base != nullptr && m_base->m_scheme == "file") {
            url.m_host = m_base->m_host;
            copy_path_from_base();
            url.m_query = m_base->m_query;
            if (c == '?') {
                url.m_query = std::string();
                m_state = State::query;
            } else if (c == '#') {
                url.m_fragment = std::string();
                m_state = State::fragment;
            } else if (!eof) {
                url.m_query.reset();
                if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                    shorten_path();
                } else {
                    url.m_path.clear();
                }
                m_state = State::path;
                --m_p;
            }
        } else {
            m_state = State::path;
            --m_p;
        }
        return ok();

    case State::file_slash:
        if (c == '/' || c == '\\') {
            m_state = State::file_host;
        } else {
            if (m_base != nullptr && m_base->m_scheme == "file") {
                url.m_host = m_base->m_host;
                if (!starts_with_windows_drive_letter(rest_from_pointer()) && !m_base->m_path.empty() &&
                    is_normalized_windows_drive_letter(m_base->m_path[0])) {
                    url.m_path.push_back(m_base->m_path[0]);
                }
            }
            m_state = State::path;
            --m_p;
        }
        return ok();

    case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --m_p;
            if (is_windows_drive_letter(m_buffer)) {
                // The buffer is kept: the path state takes it as the drive letter segment.
                m_state = State::path;
            } else if (m_buffer.empty()) {
                url.m_host = Host{HostKind::empty, {}, 0, {}};
                m_state = State::path_start;
            } else {
                KBO_TRY_ASSIGN(Host host, url_detail::parse_host(m_buffer, HostMode::special));
                if (host.kind == HostKind::domain && host.text == "localhost") host = Host{HostKind::empty, {}, 0, {}};
                url.m_host = std::move(host);
                m_buffer.clear();
                m_state = State::path_start;
            }
        } else {
            m_buffer += c;
        }
        return ok();

    case State::path_start:
        if (special()) {
            m_state = State::path;
            if (c != '/' && c != '\\') --m_p;
        } else if (c == '?') {
            url.m_query = std::string();
            m_state = State::query;
        } else if (c == '#') {
            url.m_fragment = std::string();
            m_state = State::fragment;
        } else if (!eof) {
            m_state = State::path;
            if (c != '/') --m_p;
        }
        return ok();

    case State::path:
        if (eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot_segment(m_buffer)) {
                shorten_path();
                if (!slash) url.m_path.emplace_back();
            } else if (is_single_dot_segment(m_buffer)) {
                if (!slash) url.m_path.emplace_back();
            } else {
                if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(m_buffer)) {
                    m_buffer[1] = ':';
                }
                url.m_path.push_back(m_buffer);
            }
            m_buffer.clear();
            if (c == '?') {
                url.m_query = std::string();
                m_state = State::query;
            }
            if (c == '#') {
                url.m_fragment = std::string();
                m_state = State::fragment;
            }
        } else {
            percent_encode_append(m_buffer, std::string_view(&c, 1), EncodeSet::path);
        }
        return ok();

    case State::opaque_path:
        if (c == '?') {
            url.m_query = std::string();
            m_state = State::query;
        } else if (c == '#') {
            url.m_fragment = std::string();
            m_state = State::fragment;
        } else if (c == ' ') {
            // A space just before the query or fragment is encoded, so that the
            // path does not lose it when the query or fragment is later removed.
            if (remaining_starts_with('?') || remaining_starts_with('#')) {
                url.m_opaque += "%20";
            } else {
                url.m_opaque += ' ';
            }
        } else if (!eof) {
            percent_encode_append(url.m_opaque, std::string_view(&c, 1), EncodeSet::c0_control);
        }
        return ok();

    case State::query:
        if (c == '#' || eof) {
            percent_encode_append(*url.m_query, m_buffer, special() ? EncodeSet::special_query : EncodeSet::query);
            m_buffer.clear();
            if (c == '#') {
                url.m_fragment = std::string();
                m_state = State::fragment;
            }
        } else {
            m_buffer += c;
        }
        return ok();

    case State::fragment:
        if (!eof) percent_encode_append(*url.m_fragment, std::string_view(&c, 1), EncodeSet::fragment);
        return ok();
    }
    return ok();
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    Url url;
    UrlParser parser(prepare_input(input, Trim::ends), url, base, UrlParser::Override::none);
    KBO_TRY(parser.run());
    return url;
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::string Url::host() const {
    if (m_host.kind == HostKind::none) return "";
    std::string out = m_host.serialize();
    if (m_port) out += ":" + std::to_string(*m_port);
    return out;
}

std::optional<std::uint32_t> Url::ipv4() const {
    if (m_host.kind != HostKind::ipv4) return std::nullopt;
    return m_host.ipv4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
    if (m_host.kind != HostKind::ipv6) return std::nullopt;
    return m_host.ipv6;
}

std::string Url::pathname() const {
    if (m_opaque_path) return m_opaque;
    std::string out;
    for (const auto& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    if (!m_query || m_query->empty()) return "";
    return "?" + *m_query;
}

std::string Url::hash() const {
    if (!m_fragment || m_fragment->empty()) return "";
    return "#" + *m_fragment;
}

std::string Url::href() const {
    std::string out = m_scheme + ":";
    if (m_host.kind != HostKind::none) {
        out += "//";
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += '@';
        }
        out += m_host.serialize();
        if (m_port) out += ":" + std::to_string(*m_port);
    }
    // Without a host, a path starting with an empty segment would read as "//host".
    if (m_host.kind == HostKind::none && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) out += "/.";
    out += pathname();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

bool Url::set_protocol(std::string_view value) {
    const std::string before = m_scheme;
    std::string input = prepare_input(value, Trim::none);
    input += ':';
    UrlParser parser(std::move(input), *this, nullptr, UrlParser::Override::scheme_start);
    // A refused value leaves the URL as it was; the setter reports that as "unchanged".
    (void)parser.run();
    return m_scheme != before;
}

bool Url::set_ipv4_host(std::uint32_t address) {
    if (m_host.kind == HostKind::none || m_scheme == "file") return false;
    m_host = Host{HostKind::ipv4, {}, address, {}};
    return true;
}

bool Url::append_empty_path_segment() {
    if (m_opaque_path) return false;
    m_path.emplace_back();
    return true;
}

}  // namespace kbo
