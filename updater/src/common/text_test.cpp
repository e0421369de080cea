#include "common/text.h"

#include "testing/testing.h"

namespace kbo {
namespace {

TEST(Text, Hex) {
    const std::vector<unsigned char> bytes = {0x00, 0xab, 0x7f};
    EXPECT_EQ(hex_lower(bytes), "00ab7f");
    EXPECT_EQ(hex_decode("00AB7f"), bytes);
    EXPECT_EQ(hex_decode("0"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    EXPECT_TRUE(is_lower_hex("0af9", 4));
    EXPECT_FALSE(is_lower_hex("0AF9", 4));
    EXPECT_FALSE(is_lower_hex("0af", 4));
    EXPECT_TRUE(is_any_hex("0AF9", 4));
}

TEST(Text, Utf8Validity) {
    struct Case { std::string text; bool valid; };
    const Case cases[] = {
        {"plain", true}, {"\xC3\xBC", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC3", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, Utf8ReplacingInvalid) {
    struct Case { std::string bytes; std::string shown; };
    const Case cases[] = {
        {"", ""},
        {"plain \xC3\xBC \xF0\x9F\x98\x80", "plain \xC3\xBC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // Each byte of a broken sequence stands for itself.
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_replacing_invalid(c.bytes), c.shown) << hex_lower(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
}

TEST(Text, Utf16ToUtf8ReplacingInvalid) {
    struct Case { const char* name; std::u16string units; std::string utf8; };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"/spiel/a.txt", "/spiel/a.txt"},
        {"two and three bytes", u"\u00FCber \u20AC \u07FF \u0800 \uFFFF", "\xC3\xBC" "ber \xE2\x82\xAC \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF"},
        {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"the last pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"a lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
        {"a lone low surrogate", std::u16string{char16_t(0xDC00), u'b'}, "\xEF\xBF\xBD" "b"},
        {"a high surrogate at the end", std::u16string{u'a', char16_t(0xDBFF)}, "a\xEF\xBF\xBD"},
        {"a pair in the wrong order", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two high surrogates, then a pair", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const std::string got = utf16_to_utf8_replacing_invalid(c.units);
        EXPECT_EQ(got, c.utf8) << c.name;
        EXPECT_TRUE(is_valid_utf8(got)) << c.name;
    }
}

TEST(Text, DisplayPathShowsWhatIsNoUnicodeAsReplacement) {
    EXPECT_EQ(display_path(testing::utf8_path("/spiel/\xC3\xBC" "ber")), "/spiel/\xC3\xBC" "ber");
    // A name that is not Unicode (a byte 0xFF on POSIX, a lone surrogate on Windows,
    // where path::string() throws for it) shows as U+FFFD.
    std::filesystem::path path = testing::utf8_path("/spiel/");
    path += testing::non_unicode_name("b");
    EXPECT_EQ(display_path(path), "/spiel/\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kbo
