#include "options.h"

#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

constexpr std::string_view k_values[] = {"feed", "version"};
constexpr std::string_view k_flags[] = {"force"};
const OptionSpec k_spec{k_values, k_flags};

TEST(Options, RefusesMalformedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"feed"}, "unexpected argument: feed"},
        {{"--"}, "unexpected argument: --"},
        {{"--colour", "x"}, "unknown option: --colour"},
        {{"--Feed", "x"}, "unknown option: --Feed (did you mean --feed?)"},
        {{"--feed", "a", "--feed", "b"}, "option given twice: --feed"},
        {{"--feed=a", "--feed", "b"}, "option given twice: --feed"},
        {{"--force", "--force"}, "option given twice: --force"},
        {{"--feed"}, "option needs a value: --feed"},
        {{"--feed", "--force"}, "option needs a value: --feed"},
        {{"--force=yes"}, "option takes no value: --force"},
        {{"--feed", "a", "stray"}, "unexpected argument: stray"},
        {{"--fed", "x"}, "unknown option: --fed (did you mean --feed?)"},
        {{"--verison", "1"}, "unknown option: --verison (did you mean --version?)"},
        {{"--froce"}, "unknown option: --froce (did you mean --force?)"},
        {{"--hlep"}, "unknown option: --hlep (did you mean --help?)"},
        {{"--fe=x"}, "unknown option: --fe=x"},
        {{"-h", "--help"}, "option given twice: --help"},
        {{"-v"}, "unexpected argument: -v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_THAT(Options::parse(c.args, k_spec), FailsWith(c.error));
    }
}

// Slips in short names, names cut short and the tool's own --version are suggested;
// words that share too little are not.
TEST(Options, SuggestsTheOptionMeant) {
    constexpr std::string_view values[] = {"to", "warn-expiring", "channel"};
    const OptionSpec options{values, {}};
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--too", "x"}, "unknown option: --too (did you mean --to?)"},
        {{"--warn-expire", "7"}, "unknown option: --warn-expire (did you mean --warn-expiring?)"},
        {{"--versoin"}, "unknown option: --versoin (did you mean --version?)"},
        {{"--chanel", "x"}, "unknown option: --chanel (did you mean --channel?)"},
        {{"--ab", "x"}, "unknown option: --ab"},
        {{"--warn", "x"}, "unknown option: --warn"},
    };
    for (const auto& [args, error] : cases) EXPECT_THAT(Options::parse(args, options), FailsWith(error)) << args[0];
}

TEST(Options, ReadsValuesFlagsAndNumbers) {
    const std::vector<std::string> args = {"--feed=--odd=name", "--force", "--version", "007"};
    auto options = Options::parse(args, k_spec);
    ASSERT_THAT(options, IsOk());
    EXPECT_EQ(options->get("feed"), "--odd=name");
    EXPECT_TRUE(options->has("force"));
    EXPECT_FALSE(options->help());
    EXPECT_EQ(options->number("version").value(), std::optional<uint64_t>(7));
    EXPECT_THAT(options->required("secret"), FailsWith("missing option: --secret"));
    EXPECT_THAT(options->exclusive("feed", "force"), FailsWith("options --feed and --force exclude each other"));
    EXPECT_THAT(options->exclusive("feed", "secret"), IsOk());

    for (const std::string word : {"--help", "-h"}) {
        const std::vector<std::string> help = {word};
        EXPECT_TRUE(Options::parse(help, k_spec)->help()) << word;
    }
    // --version is the tool's version only where the command does not take it as a value.
    constexpr std::string_view k_flags_only[] = {"force"};
    const std::vector<std::string> version = {"--version"};
    auto asked = Options::parse(version, OptionSpec{{}, k_flags_only});
    ASSERT_THAT(asked, IsOk());
    EXPECT_TRUE(asked->tool_version());
    EXPECT_THAT(Options::parse(version, k_spec), FailsWith("option needs a value: --version"));
}

TEST(Options, NumbersAreDecimalDigitsWithinU64) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64(c.text), c.value);
    }
    const std::vector<std::string> args = {"--version", "1.5"};
    EXPECT_THAT(Options::parse(args, k_spec)->number("version"),
                FailsWith("--version takes a whole number from 0 to 18446744073709551615, not \"1.5\""));
}

}  // namespace
}  // namespace kbo::release_tool
