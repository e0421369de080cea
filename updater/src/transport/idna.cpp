#include "transport/idna.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/text.h"

namespace kbo::url_detail {

namespace {

constexpr std::string_view k_invalid_idn = "invalid international domain name";
constexpr std::string_view k_empty_host = "empty host";
constexpr std::string_view k_idna_unavailable = "international domain names unavailable";

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a label of `domain` begins with the ACE prefix "xn--", in any ASCII case.
bool has_ace_label(std::string_view domain) {
    for (size_t start = 0; start <= domain.size();) {
        const size_t end = std::min(domain.find('.', start), domain.size());
        if (end - start >= 4 && ascii_iequals(domain.substr(start, 4), "xn--")) return true;
        start = end + 1;
    }
    return false;
}

// URL hosts are processed without CheckHyphens and without VerifyDnsLength, but ICU
// always reports what those checks find; these reports are dropped, every other one
// refuses the name.
constexpr std::uint32_t k_ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One immutable processor for the whole process; ICU allows concurrent use of it.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaCloser> processor = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                      &status);
        if (U_FAILURE(status)) {
            uidna_close(idna);
            idna = nullptr;
        }
        return std::unique_ptr<UIDNA, IdnaCloser>(idna);
    }();
    return processor.get();
}

// Code points whose UTS 46 mapping changed after Unicode 15.0, the version of the
// mapping tables in ICU 72: they are given their current mapping before ICU's own
// (an empty replacement: the code point is ignored). Every target is valid under the
// older tables too, so mapping first and then running ICU gives the current result.
// Only changes the conformance data confirms are listed; any other code point keeps
// the older status, which at worst refuses a name.
struct NewerMapping {
    UChar32 code_point;
    std::string_view replacement;
};

constexpr std::array k_newer_mappings = std::to_array<NewerMapping>({
    {0x04C0, "\xD3\x8F"},                  // CYRILLIC LETTER PALOCHKA -> U+04CF
    {0x115F, ""},                          // HANGUL CHOSEONG FILLER
    {0x1160, ""},                          // HANGUL JUNGSEONG FILLER
    {0x17B4, ""},                          // KHMER VOWEL INHERENT AQ
    {0x180E, ""},                          // MONGOLIAN VOWEL SEPARATOR
    {0x1E9E, "\xC3\x9F"},                  // LATIN CAPITAL LETTER SHARP S -> U+00DF
    {0x206B, ""},                          // ACTIVATE SYMMETRIC SWAPPING
    {0x2132, "\xE2\x85\x8E"},              // TURNED CAPITAL F -> U+214E
    {0x2183, "\xE2\x86\x84"},              // ROMAN NUMERAL REVERSED ONE HUNDRED -> U+2184
    {0xFFA0, ""},                          // HALFWIDTH HANGUL FILLER
    {0x1D175, ""},                         // MUSICAL SYMBOL BEGIN TIE
    {0x2F868, "\xE3\x9B\xBC"},             // CJK COMPATIBILITY IDEOGRAPH-2F868 -> U+36FC
    {0x2F874, "\xE5\xBD\x93"},             // CJK COMPATIBILITY IDEOGRAPH-2F874 -> U+5F53
    {0x2F91F, "\xF0\xA4\x8E\xAB"},         // CJK COMPATIBILITY IDEOGRAPH-2F91F -> U+243AB
    {0x2F95F, "\xE7\xAB\xAE"},             // CJK COMPATIBILITY IDEOGRAPH-2F95F -> U+7AEE
    {0x2F9BF, "\xE4\x97\x97"},             // CJK COMPATIBILITY IDEOGRAPH-2F9BF -> U+45D7
});

// The Georgian capitals U+10A0..U+10C5, U+10C7 and U+10CD map to their small forms
// U+2D00..U+2D25, U+2D27 and U+2D2D.
std::optional<UChar32> georgian_small(UChar32 c) {
    if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) return c - 0x10A0 + 0x2D00;
    return std::nullopt;
}

void append_utf8(std::string& out, UChar32 c) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(bytes, static_cast<size_t>(length));
}

// `domain` (valid UTF-8) with the newer mappings applied.
std::string with_newer_mappings(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(domain.data());
    const auto length = static_cast<int32_t>(domain.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const auto* newer = std::find_if(k_newer_mappings.begin(), k_newer_mappings.end(),
                                         [c](const NewerMapping& m) { return m.code_point == c; });
        if (newer != k_newer_mappings.end()) {
            out += newer->replacement;
        } else if (const auto small = georgian_small(c)) {
            append_utf8(out, *small);
        } else {
            out.append(domain.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One ICU conversion of `input` (UTF-8 in and out); the rules it found broken go to
// `errors`. Fails only when ICU itself does.
Result<std::string> convert(IdnaConversion conversion, const UIDNA* idna, const std::string& input,
                            std::uint32_t& errors) {
    if (input.size() > INT32_MAX / 4) return Error::msg(k_invalid_idn);
    // Room for the usual result; ICU names the exact size when it needs more.
    std::string out(2 * input.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t written = conversion(idna, input.data(), static_cast<int32_t>(input.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
            out.assign(static_cast<size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        errors = info.errors;
        out.resize(static_cast<size_t>(written));
        return out;
    }
    return Error::msg(k_invalid_idn);
}

// Without CheckHyphens a label may hold "--" in its third and fourth place, but its
// Unicode form still must not begin with "xn--"; ICU reports both as one error, so
// when it does, the Unicode form of every label is checked.
Result<bool> has_nested_ace_prefix(const UIDNA* idna, const std::string& input) {
    std::uint32_t errors = 0;
    KBO_TRY_ASSIGN(const std::string unicode, convert(uidna_nameToUnicodeUTF8, idna, input, errors));
    return has_ace_label(unicode);
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, unless a label is Punycode: that label must
    // decode to a name the rules allow ("xn--a" decodes to U+0080, "xn--" to nothing),
    // or a check would go to a host that no valid name can stand for.
    if (is_ascii(domain) && !has_ace_label(domain)) return ascii_lower(domain);

    const UIDNA* idna = uts46();
    if (idna == nullptr) return Error::msg(k_idna_unavailable);
    const std::string input = with_newer_mappings(domain);
    std::uint32_t errors = 0;
    KBO_TRY_ASSIGN(std::string out, convert(uidna_nameToASCII_UTF8, idna, input, errors));
    if ((errors & ~k_ignored_errors) != 0) return Error::msg(k_invalid_idn);
    if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0) {
        KBO_TRY_ASSIGN(const bool nested, has_nested_ace_prefix(idna, input));
        if (nested) return Error::msg(k_invalid_idn);
    }
    if (out.empty()) return Error::msg(k_empty_host);
    return out;
}

}  // namespace kbo::url_detail
