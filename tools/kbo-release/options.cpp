#include "options.h"

#include <algorithm>
#include <vector>

namespace kbo::release_tool {

namespace {

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Edit distance with adjacent transpositions (optimal string alignment).
size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

constexpr size_t k_max_suggestion_distance = 2;
// A shorter beginning of a name is too ambiguous to suggest from.
constexpr size_t k_min_cut_name = 6;
// Longer than any option name, so a pasted value is not compared letter by letter.
constexpr size_t k_max_suggestion_input = 64;

}  // namespace

std::optional<std::string_view> closest_name(std::string_view typed, std::span<const std::string_view> names) {
    if (typed.size() > k_max_suggestion_input) return std::nullopt;
    std::optional<std::string_view> best;
    size_t best_distance = k_max_suggestion_distance + 1;
    for (const std::string_view name : names) {
        size_t d = distance(typed, name);
        // A short name is never "close" to a word that shares at most half its letters
        // (of the longer of the two: "--too" is one slip from "--to").
        bool close = d <= k_max_suggestion_distance && 2 * d < std::max(name.size(), typed.size());
        // A name cut short, with a slip near the cut: "--warn-expire" for
        // "--warn-expiring".
        if (!close && typed.size() >= k_min_cut_name && typed.size() < name.size()) {
            const size_t cut = distance(typed, name.substr(0, typed.size()));
            if (cut <= 1) {
                close = true;
                d = k_max_suggestion_distance;
            }
        }
        if (close && d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<Options> Options::parse(std::span<const std::string> args, const OptionSpec& accepted) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--" && accepted.passes_rest) {
            options.m_rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (word == "-h") {
            if (options.m_values.count("help") != 0) return Error::msg(fill(k_option_repeated, {"help"}));
            options.m_values.emplace("help", "");
            continue;
        }
        if (word == "--version" && !listed(accepted.values, "version")) {
            options.m_tool_version = true;
            continue;
        }
        if (word.size() < 3 || word.compare(0, 2, "--") != 0)
            return Error::msg(k_unexpected_argument, {word});
        std::string name = word.substr(2);
        std::optional<std::string> inline_value;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        const bool is_flag = name == "help" || listed(accepted.flags, name);
        if (!is_flag && !listed(accepted.values, name)) {
            std::vector<std::string_view> known(accepted.values.begin(), accepted.values.end());
            known.insert(known.end(), accepted.flags.begin(), accepted.flags.end());
            known.push_back("help");
            if (!listed(accepted.values, "version")) known.push_back("version");
            if (const auto near = closest_name(name, known)) return Error::msg(fill(k_unknown_option_suggest, {word, *near}));
            return Error::msg(fill(k_unknown_option, {word}));
        }
        if (options.m_values.count(name) != 0) return Error::msg(fill(k_option_repeated, {name}));
        std::string value;
        if (is_flag) {
            if (inline_value) return Error::msg(k_flag_takes_no_value, {name});
        } else if (inline_value) {
            value = std::move(*inline_value);
        } else {
            // A following option is never taken as a value ("--secret --feed x" is a
            // forgotten value); a value that begins with "--" is given as --name=value.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                return Error::msg(k_option_needs_value, {name});
            value = args[++i];
        }
        options.m_values.emplace(std::move(name), std::move(value));
    }
    return options;
}

bool Options::has(std::string_view name) const { return m_values.find(name) != m_values.end(); }

std::optional<std::string> Options::get(std::string_view name) const {
    const auto it = m_values.find(name);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

Result<std::string> Options::required(std::string_view name) const {
    auto value = get(name);
    if (!value) return Error::msg(k_option_missing, {name});
    return std::move(*value);
}

Result<std::optional<uint64_t>> Options::number(std::string_view name) const {
    const auto text = get(name);
    if (!text) return std::optional<uint64_t>();
    const auto value = parse_u64(*text);
    if (!value) return Error::msg(k_not_a_number, {name, *text});
    return std::optional<uint64_t>(*value);
}

Status Options::exclusive(std::string_view a, std::string_view b) const {
    if (has(a) && has(b)) return Error::msg(k_options_exclusive, {a, b});
    return ok();
}

}  // namespace kbo::release_tool
