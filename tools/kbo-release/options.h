#pragma once
// Command-line options of the form "--name value", "--name=value" and "--flag".

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kbo::release_tool {

constexpr std::string_view k_unknown_option = "unknown option: {}";
constexpr std::string_view k_unknown_option_suggest = "unknown option: {} (did you mean --{}?)";
constexpr std::string_view k_unexpected_argument = "unexpected argument: {}";
constexpr std::string_view k_option_repeated = "option given twice: --{}";
constexpr std::string_view k_option_needs_value = "option needs a value: --{}";
constexpr std::string_view k_flag_takes_no_value = "option takes no value: --{}";
constexpr std::string_view k_option_missing = "missing option: --{}";
constexpr std::string_view k_options_exclusive = "options --{} and --{} exclude each other";
constexpr std::string_view k_not_a_number = "--{} takes a whole number from 0 to 18446744073709551615, not \"{}\"";

// What a command accepts: options that take a value, and flags that take none.
struct OptionSpec {
    std::span<const std::string_view> values;
    std::span<const std::string_view> flags;
    // Whether words after a lone "--" are taken as they are, for a program the command runs.
    bool passes_rest = false;
};

// The options of one command line, each given at most once.
class Options {
public:
    // Reads `args` (the words after the command name). Any word that is not a known
    // option, a repeated option, a value option without its value or a flag with one is
    // a usage error; an unknown option names the closest known one. "--help" and "-h"
    // are always accepted, and "--version" as a flag unless the command takes it as a
    // value option.
    static Result<Options> parse(std::span<const std::string> args, const OptionSpec& accepted);

    bool has(std::string_view name) const;
    bool help() const { return has("help"); }
    // "--version" given as a flag: the tool's own version is asked for.
    bool tool_version() const { return m_tool_version; }
    std::optional<std::string> get(std::string_view name) const;
    // The value of a required option, or "missing option: --{name}".
    Result<std::string> required(std::string_view name) const;
    // A decimal whole number without sign, as u64.
    Result<std::optional<uint64_t>> number(std::string_view name) const;
    // Fails when both options are given.
    Status exclusive(std::string_view a, std::string_view b) const;
    // The words after "--", for a command that passes them on.
    const std::vector<std::string>& rest() const { return m_rest; }

private:
    std::map<std::string, std::string, std::less<>> m_values;
    std::vector<std::string> m_rest;
    bool m_tool_version = false;
};

// The name in `names` closest to `typed` (a slip of one or two letters, a swapped pair
// counting as one), if any is that close; the first of equally close ones.
std::optional<std::string_view> closest_name(std::string_view typed, std::span<const std::string_view> names);

// Decimal digits only, at least one, within u64.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace kbo::release_tool
