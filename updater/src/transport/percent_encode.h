#pragma once
// The percent-encode sets of URLs and percent-encoding and -decoding over UTF-8 bytes.

#include <string>
#include <string_view>

namespace kbo::url_detail {

// Each set contains the previous one plus the characters its comment names;
// every byte above 0x7E is in every set.
enum class EncodeSet {
    c0_control,     // C0 controls (0x00-0x1F)
    fragment,       // + space " < > `
    query,          // C0 + space " # < >
    special_query,  // query + '
    path,           // query + ? ^ ` { }
    userinfo,       // path + / : ; = @ [ \ ] |
    component,      // userinfo + $ % & + ,
};

// Whether byte `c` is in `set`.
bool in_encode_set(unsigned char c, EncodeSet set);
// Appends `text` to `out`, writing every byte in `set` as "%XX" (upper-case hex).
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);
// Replaces each "%XX" with valid hex digits by its byte; other "%" stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace kbo::url_detail
