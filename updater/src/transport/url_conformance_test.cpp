// The URL parser against the web-platform-tests data in updater/tests/data/url:
// every case of urltestdata.json (href, each component, the failures) and of
// toascii.json (through the host parser, as browsers run them).
//
// Each file is one test that walks all of its cases and reports every mismatch at
// once. Cases that are known to fail are listed below with their reason; the test
// also checks that each of them still fails, so the list cannot outlive the fault.

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/testing.h"
#include "transport/url.h"

namespace kbo {
namespace {

using nlohmann::json;

struct KnownFailure {
    std::string_view input;
    std::string_view base;  // "" for a case without a base
    std::string_view reason;
};

// urltestdata.json cases (by input and base) that still fail, with the reason.
//
// Hosts go through libidn2, which applies the IDNA2008 code point rules (RFC 5892)
// after the UTS 46 mapping. Browsers use plain UTS 46, which allows symbols such
// as U+2603 SNOWMAN that IDNA2008 marks DISALLOWED.
const std::vector<KnownFailure> k_known_url_failures = {
    {"ftp://%e2%98%83", "", "U+2603 is DISALLOWED under IDNA2008, valid under UTS 46"},
    {"https://%e2%98%83", "", "U+2603 is DISALLOWED under IDNA2008, valid under UTS 46"},
};

// toascii.json cases (by input; base unused) that still fail, with the reason.
// The same libidn2 limits as above, and its Unicode tables, which are older than
// the UTS 46 tables the data follows (Unicode 15.1 and later).
const std::vector<KnownFailure> k_known_toascii_failures = {
    // U+2020 DAGGER: DISALLOWED under IDNA2008; with hyphens in the third and fourth
    // place or at a label's end, which IDNA2008 refuses in a non-ASCII label.
    {"a\xE2\x80\xA0--", "", "U+2020 DISALLOWED and hyphen rules under IDNA2008"},
    {"-\xE2\x80\xA0", "", "U+2020 DISALLOWED and hyphen rules under IDNA2008"},
    {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0", "",
     "U+2020 DISALLOWED under IDNA2008; label longer than 63 bytes"},
    {"www.lookout\xE2\x80\xA7net", "", "U+2027 HYPHENATION POINT DISALLOWED under IDNA2008"},
    {"look\xE1\xA0\x8Eout.net", "", "U+180E is ignored by the newer UTS 46 tables, DISALLOWED in libidn2"},
    {"look\xE2\x81\xABout.net", "", "U+206B is ignored by the newer UTS 46 tables, DISALLOWED in libidn2"},
    {"\xE2\x99\xA5.net", "", "U+2665 BLACK HEART SUIT DISALLOWED under IDNA2008"},
    {"\xD3\x80.com", "", "U+04C0 maps to U+04CF in the newer UTS 46 tables, DISALLOWED in libidn2"},
    {"\xF0\xAF\xA1\xA8.com", "", "U+2F868 maps to U+36FC in the newer UTS 46 tables, DISALLOWED in libidn2"},
    {"\xE2\x86\x83.com", "", "U+2183 maps to U+2184 in the newer UTS 46 tables, DISALLOWED in libidn2"},
    {"\xE1\xBA\x9E.com", "", "U+1E9E maps to U+00DF under UTS 46 since Unicode 15.1; libidn2 maps it to \"ss\""},
    {"\xE1\xBA\x9E.foo.com", "", "U+1E9E maps to U+00DF under UTS 46 since Unicode 15.1; libidn2 maps it to \"ss\""},
};

json load_json(const std::string& name) {
    const auto path = testing::test_data_dir() / "url" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::string shown(std::string_view text) { return json(std::string(text)).dump(); }

struct Tally {
    size_t total = 0;
    size_t passed = 0;
    std::vector<std::string> unexpected;       // failures not in the known list
    std::set<std::string> failed;               // key() of every case that failed
};

std::string key(std::string_view input, std::string_view base) {
    return std::string(input) + '\x1f' + std::string(base);
}

void record(Tally& tally, const std::string& input, const std::string& base, const std::string& label,
            const std::vector<std::string>& problems, const std::vector<KnownFailure>& known) {
    ++tally.total;
    if (problems.empty()) {
        ++tally.passed;
        return;
    }
    tally.failed.insert(key(input, base));
    for (const auto& k : known) {
        if (k.input == input && k.base == base) return;
    }
    std::ostringstream out;
    out << label << ":";
    for (const auto& p : problems) out << "\n    " << p;
    tally.unexpected.push_back(out.str());
}

void check_known_still_fail(const Tally& tally, const std::vector<KnownFailure>& known) {
    for (const auto& k : known) {
        EXPECT_TRUE(tally.failed.count(key(k.input, k.base)) == 1)
            << "listed as a known failure but passes now: " << shown(k.input) << " (" << k.reason << ")";
    }
}

void report(const char* file, const Tally& tally) {
    std::cout << file << ": " << tally.passed << "/" << tally.total << " cases passed\n";
    std::ostringstream all;
    for (const auto& u : tally.unexpected) all << u << "\n";
    EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.size() << " unexpected failures:\n" << all.str();
}

// A failing case that carries "relativeTo" parses against a base of that kind.
bool parses_relative_to(const std::string& input, const std::string& kind) {
    const std::vector<std::string> hierarchical = {"http://example.test/dir/", "https://example.test/dir/",
                                                   "file:///dir/"};
    bool any = false;
    for (const auto& b : hierarchical) {
        auto base = Url::parse(b);
        if (base.ok() && Url::parse(input, &base.value()).ok()) any = true;
    }
    if (kind == "non-opaque-path-base") return any;
    auto opaque = Url::parse("sc:opaque");
    return any && opaque.ok() && Url::parse(input, &opaque.value()).ok();
}

std::vector<std::string> check_url_case(const json& c) {
    std::vector<std::string> problems;
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> base;
    if (c.contains("base") && c.at("base").is_string()) {
        auto parsed_base = Url::parse(c.at("base").get<std::string>());
        if (!parsed_base.ok()) {
            problems.push_back("base does not parse: " + parsed_base.error().render());
            return problems;
        }
        base = std::move(parsed_base).value();
    }
    auto result = Url::parse(input, base ? &*base : nullptr);

    if (c.value("failure", false)) {
        if (result.ok()) problems.push_back("expected failure, got " + shown(result->href()));
        if (c.contains("relativeTo")) {
            const std::string kind = c.at("relativeTo").get<std::string>();
            if (!parses_relative_to(input, kind)) problems.push_back("does not parse relative to a " + kind);
        }
        return problems;
    }
    if (!result.ok()) {
        problems.push_back("expected " + shown(c.at("href").get<std::string>()) + ", failed: " +
                           result.error().render());
        return problems;
    }
    const Url& url = result.value();
    const std::string port = url.port() ? std::to_string(*url.port()) : "";
    const std::vector<std::pair<const char*, std::string>> got = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", port},               {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},
    };
    for (const auto& [key, value] : got) {
        const std::string expected = c.at(key).get<std::string>();
        if (value != expected) problems.push_back(std::string(key) + ": expected " + shown(expected) + ", got " + shown(value));
    }
    // A serialised URL reads back as itself.
    auto again = Url::parse(url.href());
    if (!again.ok()) {
        problems.push_back("href does not parse again: " + again.error().render());
    } else if (again->href() != url.href()) {
        problems.push_back("href parses again as " + shown(again->href()));
    }
    return problems;
}

TEST(UrlConformance, UrlTestData) {
    const json data = load_json("urltestdata.json");
    ASSERT_TRUE(data.is_array());
    Tally tally;
    for (const auto& c : data) {
        if (c.is_string()) continue;  // comment lines
        const std::string input = c.at("input").get<std::string>();
        const std::string base = c.contains("base") && c.at("base").is_string() ? c.at("base").get<std::string>() : "";
        std::string label = shown(input);
        if (!base.empty()) label += " against " + shown(base);
        record(tally, input, base, label, check_url_case(c), k_known_url_failures);
    }
    EXPECT_EQ(tally.total, 891u) << "the data file holds 891 cases";
    check_known_still_fail(tally, k_known_url_failures);
    report("urltestdata.json", tally);
}

TEST(UrlConformance, ToAscii) {
    const json data = load_json("toascii.json");
    ASSERT_TRUE(data.is_array());
    Tally tally;
    for (const auto& c : data) {
        if (c.is_string()) continue;
        const std::string input = c.at("input").get<std::string>();
        std::vector<std::string> problems;
        auto result = Url::parse("https://" + input + "/x");
        if (c.at("output").is_null()) {
            if (result.ok()) problems.push_back("expected failure, got host " + shown(result->host()));
        } else {
            const std::string expected = c.at("output").get<std::string>();
            if (!result.ok()) {
                problems.push_back("expected " + shown(expected) + ", failed: " + result.error().render());
            } else {
                if (result->host() != expected) problems.push_back("host: got " + shown(result->host()));
                if (result->hostname() != expected) problems.push_back("hostname: got " + shown(result->hostname()));
                if (result->pathname() != "/x") problems.push_back("pathname: got " + shown(result->pathname()));
            }
        }
        record(tally, input, "", shown(input), problems, k_known_toascii_failures);
    }
    EXPECT_EQ(tally.total, 87u) << "the data file holds 87 cases";
    check_known_still_fail(tally, k_known_toascii_failures);
    report("toascii.json", tally);
}

}  // namespace
}  // namespace kbo
