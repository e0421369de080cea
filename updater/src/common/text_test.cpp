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

TEST(Text, DisplayPathReplacesInvalidBytes) {
#ifdef _WIN32
    // Windows paths are UTF-16; a narrow literal would be read in the ANSI code page.
    EXPECT_EQ(display_path(std::filesystem::path(L"/spiel/\u00FCber")), "/spiel/über");
    GTEST_SKIP() << "invalid bytes exist only in POSIX paths";
#else
    EXPECT_EQ(display_path("/a/\xFF" "b"), "/a/\xEF\xBF\xBD" "b");
    EXPECT_EQ(display_path("/spiel/über"), "/spiel/über");
#endif
}

}  // namespace
}  // namespace kbo
