#include "transport/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace kbo::url_detail {

namespace {

constexpr std::string_view k_invalid_idn = "invalid international domain name";
constexpr std::string_view k_empty_host = "empty host";
constexpr std::string_view k_invalid_domain_character = "invalid domain character";

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// libidn2 on one piece of text; the text must hold no NUL byte.
int idn2_ascii(std::string_view text, std::string& out) {
    const std::string input(text);
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                  reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeDeleter> owned(raw);
    if (rc == IDN2_OK && raw != nullptr) out = raw;
    return rc;
}

// libidn2 applies the IDNA2008 rules on top of UTS 46: it refuses labels with
// hyphens at the ends or in the third and fourth place, and labels and names
// longer than DNS allows. URL hosts allow all of these, so on exactly these
// refusals the name is converted label by label, ASCII labels only lower-cased.
bool is_dns_rule_refusal(int rc) {
    return rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_HYPHEN_STARTEND ||
           rc == IDN2_2HYPHEN;
}

// Length of a label separator at text[i]: "." or one of the full stops UTS 46 maps to it.
size_t separator_at(std::string_view text, size_t i) {
    if (text[i] == '.') return 1;
    const std::string_view rest = text.substr(i);
    for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
        if (rest.substr(0, dot.size()) == dot) return dot.size();
    }
    return 0;
}

Result<std::string> convert_by_label(std::string_view domain) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= domain.size();) {
        const size_t sep = i < domain.size() ? separator_at(domain, i) : 1;
        if (sep == 0) {
            ++i;
            continue;
        }
        const std::string_view label = domain.substr(start, i - start);
        if (is_ascii(label) && !starts_with_ace_prefix(label)) {
            out += ascii_lower(label);
        } else {
            std::string converted;
            if (idn2_ascii(label, converted) != IDN2_OK) return Error::msg(k_invalid_idn);
            out += converted;
        }
        if (i < domain.size()) out += '.';
        i += sep;
        start = i;
    }
    return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    if (is_ascii(domain)) return ascii_lower(domain);
    // A NUL survives UTS 46 unchanged and is a forbidden host character anyway;
    // refusing it here keeps it away from libidn2's C strings.
    if (domain.find('\0') != std::string_view::npos) {
        return Error::msg(k_invalid_domain_character);
    }
    std::string out;
    const int rc = idn2_ascii(domain, out);
    if (rc != IDN2_OK) {
        if (!is_dns_rule_refusal(rc)) return Error::msg(k_invalid_idn);
        KBO_TRY_ASSIGN(out, convert_by_label(domain));
    }
    if (out.empty()) return Error::msg(k_empty_host);
    return out;
}

}  // namespace kbo::url_detail
