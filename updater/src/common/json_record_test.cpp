#include "common/json_record.h"

#include <algorithm>
#include <string>

#include "testing/testing.h"

namespace kbo::json {
namespace {

using namespace std::string_literals;

// Small records shaped like the system's own: Id like ReleaseId, Copy like Installed,
// Status like State (a nested record, an optional nullable member), Config like
// Settings with its Feed-like choice.
struct Id {
    std::uint64_t version = 0;
    std::string sha256;
    bool operator==(const Id&) const = default;
};
struct Copy {
    Id id;
    std::string nonce;
    bool operator==(const Copy&) const = default;
};
struct Status {
    std::uint32_t format = 0;
    std::string channel;
    Id top;
    std::optional<Copy> current;
    bool flag = false;
    bool operator==(const Status&) const = default;
};
struct Source {
    enum class Kind { local, url } kind = Kind::local;
    std::string where;
    bool operator==(const Source&) const = default;
};
struct Config {
    std::uint32_t format = 0;
    Source source;
    bool operator==(const Config&) const = default;
};

Result<Id> read_id(Value v) {
    static constexpr std::string_view k_fields[] = {"version", "sha256"};
    KBO_TRY_ASSIGN(const Record rec, Record::open(v, "Id", k_fields));
    Id id;
    KBO_TRY_ASSIGN(id.version, rec.read("version", read_u64));
    KBO_TRY_ASSIGN(id.sha256, rec.read("sha256", read_string));
    return id;
}

Result<Copy> read_copy(Value v) {
    static constexpr std::string_view k_fields[] = {"id", "nonce"};
    KBO_TRY_ASSIGN(const Record rec, Record::open(v, "Copy", k_fields));
    Copy copy;
    KBO_TRY_ASSIGN(copy.id, rec.read("id", read_id));
    KBO_TRY_ASSIGN(copy.nonce, rec.read("nonce", read_string));
    return copy;
}

Result<Status> read_status(Value v) {
    static constexpr std::string_view k_fields[] = {"format", "channel", "top", "current", "flag"};
    KBO_TRY_ASSIGN(const Record rec, Record::open(v, "Status", k_fields));
    Status s;
    KBO_TRY_ASSIGN(s.format, rec.read("format", read_u32));
    KBO_TRY_ASSIGN(s.channel, rec.read("channel", read_string));
    KBO_TRY_ASSIGN(s.top, rec.read("top", read_id));
    KBO_TRY_ASSIGN(s.current, rec.read_optional("current", read_copy));
    KBO_TRY_ASSIGN(s.flag, rec.read("flag", read_bool));
    return s;
}

Result<Source> read_source(Value v) {
    static constexpr std::string_view k_variants[] = {"local", "url"};
    KBO_TRY_ASSIGN(const Variant variant, read_variant(v, "Source", k_variants));
    Source source;
    source.kind = variant.index == 0 ? Source::Kind::local : Source::Kind::url;
    KBO_TRY_ASSIGN(source.where, read_string(variant.value));
    return source;
}

Result<Config> read_config(Value v) {
    static constexpr std::string_view k_fields[] = {"format", "source"};
    KBO_TRY_ASSIGN(const Record rec, Record::open(v, "Config", k_fields));
    Config c;
    KBO_TRY_ASSIGN(c.format, rec.read("format", read_u32));
    KBO_TRY_ASSIGN(c.source, rec.read("source", read_source));
    return c;
}

Result<std::vector<Id>> read_ids(Value v) { return read_array(v, read_id); }

// ---- inputs that map

struct Accepted {
    std::string name;
    std::string input;
    Status expected;
};

const Id k_id7{7, "ab"};

TEST(JsonRecord, AcceptsEveryAllowedForm) {
    const Copy copy{{5, "cd"}, "n1"};
    const std::vector<Accepted> cases = {
        {"object form", R"({"format":1,"channel":"main","top":{"version":7,"sha256":"ab"},"flag":false})",
         {1, "main", k_id7, std::nullopt, false}},
        {"members in any order, optional present",
         R"({"flag":true,"current":{"nonce":"n1","id":{"sha256":"cd","version":5}},"top":{"sha256":"ab","version":7},"channel":"main","format":1})",
         {1, "main", k_id7, copy, true}},
        {"optional member null", R"({"format":1,"channel":"main","top":{"version":7,"sha256":"ab"},"current":null,"flag":false})",
         {1, "main", k_id7, std::nullopt, false}},
        {"array form with nested array forms", R"([1,"main",[7,"ab"],[[5,"cd"],"n1"],true])",
         {1, "main", k_id7, copy, true}},
        {"array form with null", R"([1,"main",{"version":7,"sha256":"ab"},null,false])",
         {1, "main", k_id7, std::nullopt, false}},
        {"the four white space bytes around and inside",
         " \t\r\n{ \"format\" :\t1 ,\r\n\"channel\":\"main\",\"top\":[ 7 , \"ab\" ],\"flag\":false}\n\r\t ",
         {1, "main", k_id7, std::nullopt, false}},
        {"largest integers of each width",
         R"({"format":4294967295,"channel":"","top":{"version":18446744073709551615,"sha256":""},"flag":false})",
         {4294967295u, "", {18446744073709551615u, ""}, std::nullopt, false}},
        {"zero", R"({"format":0,"channel":"x","top":[0,"ab"],"flag":false})", {0, "x", {0, "ab"}, std::nullopt, false}},
        {"escapes and UTF-8 decoded",
         R"({"format":1,"channel":"\"\\\/\b\f\n\r\t\u00e4\ud83d\ude00","top":[7,"äö€"],"flag":false})",
         {1, "\"\\/\b\f\n\r\t\xC3\xA4\xF0\x9F\x98\x80", {7, "\xC3\xA4\xC3\xB6\xE2\x82\xAC"}, std::nullopt, false}},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Status> got = read(c.input, read_status);
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(*got, c.expected);
    }
}

// ---- refusals

// `input` marks the expected error position with "§" (removed before parsing); the
// expected message is `problem` followed by that position.
struct Refused {
    std::string input;
    std::string problem;
};

std::string position_of_marker(std::string& input) {
    const std::size_t at = input.find("§");
    EXPECT_NE(at, std::string::npos) << input;
    input.erase(at, std::string("§").size());
    const std::size_t line_start = at == 0 ? std::string::npos : input.rfind('\n', at - 1);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const std::size_t column = line_start == std::string::npos ? at + 1 : at - line_start;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <typename Reader>
void expect_refusals(const std::vector<Refused>& cases, Reader reader) {
    for (const Refused& c : cases) {
        std::string input = c.input;
        const std::string expected = c.problem + position_of_marker(input);
        SCOPED_TRACE(c.input);
        EXPECT_THAT(read(input, reader), FailsWith(expected));
    }
}

TEST(JsonRecord, RefusesStructuralFaults) {
    expect_refusals(
        {
            {R"({"format":1,§"extra":0,"channel":"main","top":[7,"ab"],"flag":false})",
             "unknown field `extra`, expected one of `format`, `channel`, `top`, `current`, `flag`"},
            {R"({"format":1,"channel":"main","top":{"version":7,§"Sha256":"ab"},"flag":false})",
             "unknown field `Sha256`, expected `version` or `sha256`"},
            {R"({"format":1,"channel":"main",§"format":1,"top":[7,"ab"],"flag":false})", "duplicate field `format`"},
            {R"({"format":1,"channel":"main","top":[7,"ab"],"current":null,§"current":null,"flag":false})",
             "duplicate field `current`"},
            {R"(§{"channel":"main","top":[7,"ab"],"flag":false})", "missing field `format`"},
            {R"(§{"format":1,"channel":"main","top":[7,"ab"]})", "missing field `flag`"},
            {R"({"format":1,"channel":"main","top":§{"version":7},"flag":false})", "missing field `sha256`"},
            {R"(§[1,"main",[7,"ab"],null])", "invalid length 4, expected struct Status with 5 elements"},
            {R"(§[1,"main",[7,"ab"],null,false,0])", "invalid length 6, expected struct Status with 5 elements"},
            {R"([1,"main",§[7],null,false])", "invalid length 1, expected struct Id with 2 elements"},
            {R"(§[])", "invalid length 0, expected struct Status with 5 elements"},
            {R"(§"main")", "invalid type: string \"main\", expected struct Status"},
            {R"(§null)", "invalid type: null, expected struct Status"},
            {R"({"format":1,"channel":"main","top":§null,"flag":false})", "invalid type: null, expected struct Id"},
            {R"({"format":1,"channel":"main","top":[7,"ab"],"current":§7,"flag":false})",
             "invalid type: integer `7`, expected struct Copy"},
        },
        read_status);
}

TEST(JsonRecord, RefusesWrongTypesAndNumbers) {
    const auto status_with_format = [](std::string format) {
        return R"({"format":§)" + format + R"(,"channel":"main","top":[7,"ab"],"flag":false})";
    };
    const auto status_with_version = [](std::string version) {
        return R"({"format":1,"channel":"main","top":[§)" + version + R"(,"ab"],"flag":false})";
    };
    expect_refusals(
        {
            {status_with_format(R"("1")"), "invalid type: string \"1\", expected u32"},
            {status_with_format("true"), "invalid type: boolean `true`, expected u32"},
            {status_with_format("null"), "invalid type: null, expected u32"},
            {status_with_format("[1]"), "invalid type: sequence, expected u32"},
            {status_with_format("{}"), "invalid type: map, expected u32"},
            {status_with_format("1.0"), "invalid type: floating point `1.0`, expected u32"},
            {status_with_format("1e3"), "invalid type: floating point `1e3`, expected u32"},
            {status_with_format("1E+0"), "invalid type: floating point `1E+0`, expected u32"},
            {status_with_format("-1"), "invalid type: integer `-1`, expected u32"},
            {status_with_format("-0"), "invalid type: integer `-0`, expected u32"},
            {status_with_format("4294967296"), "invalid value: integer `4294967296`, expected u32"},
            {status_with_format("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected u32"},
            {status_with_version("18446744073709551616"), "invalid value: integer `18446744073709551616`, expected u64"},
            {status_with_version("99999999999999999999999999"),
             "invalid value: integer `99999999999999999999999999`, expected u64"},
            {status_with_version("-9223372036854775809"), "invalid type: integer `-9223372036854775809`, expected u64"},
            {status_with_version("1.5e300"), "invalid type: floating point `1.5e300`, expected u64"},
            {status_with_version("1e400"), "number out of range"},
            {R"({"format":1,"channel":§null,"top":[7,"ab"],"flag":false})", "invalid type: null, expected a string"},
            {R"({"format":1,"channel":§7,"top":[7,"ab"],"flag":false})", "invalid type: integer `7`, expected a string"},
            {R"({"format":1,"channel":"main","top":[7,"ab"],"flag":§null})", "invalid type: null, expected a boolean"},
            {R"({"format":1,"channel":"main","top":[7,"ab"],"flag":§"a\"\n\u0001"})",
             R"(invalid type: string "a\"\n\u0001", expected a boolean)"},
        },
        read_status);
}

TEST(JsonRecord, RefusesSyntaxFaults) {
    expect_refusals(
        {
            {"§", "EOF while parsing a value"},
            {" \n §", "EOF while parsing a value"},
            {"§\xEF\xBB\xBF{}", "expected value"},
            {"§\xEF\xBB{}", "expected value"},
            {"§\v{}", "expected value"},
            {"§\xC2\xA0{}", "expected value"},
            {R"([1,"main",[7,"ab"],null,false] §x)", "trailing characters"},
            {R"([1,"main",[7,"ab"],null,false]§{})", "trailing characters"},
            {"[1,\"main\",[7,\"ab\"],null,false]\n\n  §\0"s, "trailing characters"},
            {"{§", "EOF while parsing an object"},
            {R"({"format"§)", "EOF while parsing an object"},
            {R"({"format":1,§)", "EOF while parsing an object"},
            {R"({"format":§)", "EOF while parsing a value"},
            {R"([1,"main"§)", "EOF while parsing a list"},
            {R"([1,"ma§)", "EOF while parsing a string"},
            {R"([1,"main",tr§)", "EOF while parsing a value"},
            {R"([1,§])", "expected value"},
            {R"([1,"main",nul§])", "expected value"},
            {R"([1,"main",§NaN])", "expected value"},
            {R"([1,"main",§'x'])", "expected value"},
            {R"([1,§/* c */"main"])", "expected value"},
            {R"({"format":§})", "expected value"},
            {R"({§1:2})", "key must be a string"},
            {R"({"format":1,§})", "key must be a string"},
            {R"({"format"§,1})", "expected `:`"},
            {R"({"format":1§;"channel":2})", "expected `,` or `}`"},
            {R"([1§;2])", "expected `,` or `]`"},
            {R"([1,0§1])", "expected `,` or `]`"},
            {R"([1,"m\§q"])", "invalid escape"},
            {R"([1,"m\u12§x"])", "invalid escape"},
            {R"([1,"m\ud800§"])", "invalid unicode code point"},
            {"[1,\"m§\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string"},
            {"[1,\"m§\n\"]", "control character (\\u0000-\\u001F) found while parsing a string"},
            {"[1,\"m§\xFF\"]", "invalid UTF-8 in string"},
            {"[1,\"m§\xC0\xAF\"]", "invalid UTF-8 in string"},
            {R"([1,-§x])", "invalid number"},
            {R"([1,1.§])", "invalid number"},
            {R"([1,1e§])", "invalid number"},
            {R"(0§1)", "trailing characters"},
            {R"(1.2§.3)", "trailing characters"},
        },
        read_status);
}

TEST(JsonRecord, RefusesNestingBeyondTheLimit) {
    std::string deepest_allowed(k_max_depth, '[');
    deepest_allowed += std::string(k_max_depth, ']');
    const Result<Document> doc = parse(deepest_allowed);
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(doc->root().kind(), Kind::array);

    expect_refusals({{std::string(k_max_depth, '[') + "§[" + std::string(k_max_depth + 1, ']'), "recursion limit exceeded"},
                     {std::string(k_max_depth, '[') + "§{}" + std::string(k_max_depth, ']'), "recursion limit exceeded"}},
                    read_status);
}

TEST(JsonRecord, ReadsTheChoiceOfTwoVariants) {
    const Result<Config> local = read(R"({"format":1,"source":{"local":"../feed"}})", read_config);
    ASSERT_THAT(local, IsOk());
    EXPECT_EQ(*local, (Config{1, {Source::Kind::local, "../feed"}}));
    const Result<Config> url = read(R"([1,{"url":"https://example.org/f/"}])", read_config);
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(*url, (Config{1, {Source::Kind::url, "https://example.org/f/"}}));

    expect_refusals(
        {
            {R"({"format":1,"source":{§"ftp":"x"}})", "unknown variant `ftp`, expected `local` or `url`"},
            {R"({"format":1,"source":{"url":"x",§"URL":"y"}})", "unknown variant `URL`, expected `local` or `url`"},
            {R"({"format":1,"source":§{"url":"x","local":"y"}})", "invalid length 2, expected enum Source with one member"},
            {R"({"format":1,"source":§{"url":"x","url":"x"}})", "invalid length 2, expected enum Source with one member"},
            {R"({"format":1,"source":§{}})", "invalid length 0, expected enum Source with one member"},
            {R"({"format":1,"source":§"url"})", "invalid type: string \"url\", expected enum Source"},
            {R"({"format":1,"source":§["url","x"]})", "invalid type: sequence, expected enum Source"},
            {R"({"format":1,"source":{"url":§1}})", "invalid type: integer `1`, expected a string"},
            {R"({"format":1,"source":{"local":§null}})", "invalid type: null, expected a string"},
        },
        read_config);
}

TEST(JsonRecord, ReadsArraysOfRecords) {
    const Result<std::vector<Id>> ids = read(R"([{"version":1,"sha256":"a"},[2,"b"]])", read_ids);
    ASSERT_THAT(ids, IsOk());
    EXPECT_EQ(*ids, (std::vector<Id>{{1, "a"}, {2, "b"}}));
    const Result<std::vector<Id>> empty = read("[]", read_ids);
    ASSERT_THAT(empty, IsOk());
    EXPECT_TRUE(empty->empty());

    expect_refusals({{R"(§{"version":1,"sha256":"a"})", "invalid type: map, expected a sequence"},
                     {R"([[1,"a"],§{"version":2}])", "missing field `sha256`"}},
                    read_ids);
}

// Literal positions: lines counted by LF only, columns in bytes from 1 (a CR and each
// byte of a multi-byte character take a column).
TEST(JsonRecord, ReportsLineAndColumnInMultiLineInput) {
    const std::string base = "{\n  \"format\": 1,\r\n  \"channel\": \"ä\", \"top\": [7, \"ab\"],\n";
    struct Case {
        std::string tail;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  \"flag\": fals\n}", "expected value at line 4 column 15"},
        {"  \"flag\": false,\n  \"x\": 1\n}", "unknown field `x`, expected one of `format`, `channel`, `top`, "
                                             "`current`, `flag` at line 5 column 3"},
        {"  \"flag\": false,\n  \"top\": 1\n}", "duplicate field `top` at line 5 column 3"},
        {"  \"flag\": 0\n}", "invalid type: integer `0`, expected a boolean at line 4 column 11"},
        {"  \"flag\": false\n}\n\n x", "trailing characters at line 7 column 2"},
        {"  \"flag\": false\n", "EOF while parsing an object at line 5 column 1"},
        {"  \"flag\": false", "EOF while parsing an object at line 4 column 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_THAT(read(base + c.tail, read_status), FailsWith(c.expected));
    }
    EXPECT_THAT(read(base + "  \"flag\": true\n}", read_status), IsOk());
    EXPECT_THAT(read(base + "  \"flag\": true\n}", [](Value v) { return Record::open(v, "Status", {}); }),
                FailsWith("unknown field `format`, expected nothing at line 2 column 3"));
}

// The Document keeps what nlohmann's own tree would lose.
TEST(JsonRecord, DocumentKeepsRepeatedNamesNumberTextAndPositions) {
    Result<Document> doc = parse("{\"a\": 1.50, \"a\": -0,\n \"b\": [true, \"x\"]}");
    ASSERT_THAT(doc, IsOk());
    const Value root = doc->root();
    ASSERT_EQ(root.kind(), Kind::object);
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root.key(0), "a");
    EXPECT_EQ(root.key(1), "a");
    EXPECT_EQ(root.at(0).text(), "1.50");
    EXPECT_EQ(root.at(1).text(), "-0");
    EXPECT_EQ(root.at(1).position(), (Position{1, 18}));
    EXPECT_EQ(root.key_position(2), (Position{2, 2}));
    const Value list = root.at(2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list.at(0).boolean());
    EXPECT_EQ(list.at(1).text(), "x");
    EXPECT_EQ(list.at(1).position(), (Position{2, 14}));

    // Values stay valid when the Document is moved.
    const Document moved = std::move(doc).value();
    EXPECT_EQ(root.at(1).text(), "-0");
    EXPECT_EQ(moved.root().size(), 3u);
}

TEST(JsonRecord, WritesTheIndentedStateLayout) {
    const std::string digest(64, 'e');
    const std::string nonce(32, '0');
    nlohmann::ordered_json state;
    state["format"] = 1;
    state["channel"] = "main";
    state["highest"] = {{"version", 3}, {"sha256", digest}};
    state["active"] = {{"id", {{"version", 3}, {"sha256", digest}}}, {"nonce", nonce}};
    state["previous"] = nullptr;
    state["pending"] = nullptr;
    state["rejected"] = false;
    const std::string expected = "{\n"
                                 "  \"format\": 1,\n"
                                 "  \"channel\": \"main\",\n"
                                 "  \"highest\": {\n"
                                 "    \"version\": 3,\n"
                                 "    \"sha256\": \"" + digest + "\"\n"
                                 "  },\n"
                                 "  \"active\": {\n"
                                 "    \"id\": {\n"
                                 "      \"version\": 3,\n"
                                 "      \"sha256\": \"" + digest + "\"\n"
                                 "    },\n"
                                 "    \"nonce\": \"" + nonce + "\"\n"
                                 "  },\n"
                                 "  \"previous\": null,\n"
                                 "  \"pending\": null,\n"
                                 "  \"rejected\": false\n"
                                 "}";
    const Result<std::string> written = write_pretty(state);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(*written, expected);

    const Result<std::string> escaped = write_pretty(nlohmann::ordered_json{{"s", "\xC3\xA4\"\\\n/\x01"}});
    ASSERT_THAT(escaped, IsOk());
    EXPECT_EQ(*escaped, "{\n  \"s\": \"\xC3\xA4\\\"\\\\\\n/\\u0001\"\n}");

    EXPECT_THAT(write_pretty(nlohmann::ordered_json{{"s", "\xFF"}}),
                FailsWith("JSON output holds a string that is not valid UTF-8"));
}

}  // namespace
}  // namespace kbo::json
