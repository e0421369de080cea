#include <functional>
#include <optional>
#include <regex>

#include "common/json_record.h"
#include "manifest/manifest.h"
#include "manifest/release.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

const std::string k_digest(64, 'd');

// " at line L column C" for the first byte of the n-th occurrence of `needle`.
std::string at(std::string_view text, std::string_view needle, int occurrence = 1) {
    size_t offset = std::string_view::npos;
    for (size_t from = 0; occurrence > 0; --occurrence, from = offset + 1) {
        offset = text.find(needle, from);
        if (offset == std::string_view::npos) {
            ADD_FAILURE() << "no " << needle << " in " << text;
            return "";
        }
    }
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The compact manifest with `extra` inserted after "{" and the entry's members replaced.
std::string compact(std::string_view header = R"("format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)",
                    std::string_view entry = R"({"path":"assets/a","size":1,"sha256":"DIGEST"})") {
    std::string text = "{" + std::string(header) + R"(,"files":[)" + std::string(entry) + "]}";
    for (size_t p; (p = text.find("DIGEST")) != std::string::npos;) text.replace(p, 6, k_digest);
    return text;
}

Manifest expected_manifest() {
    return Manifest{1, "stable", 3, 100, 200, {OwnedEntry{"assets/a", 1, k_digest}}};
}

TEST(ParseManifest, AcceptsObjectAndArrayForms) {
    const std::string array_entry = R"(["assets/a",1,")" + k_digest + R"("])";
    const std::string cases[] = {
        compact(),
        R"([1,"stable",3,100,200,[)" + array_entry + "]]",
        compact(R"("format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)", array_entry),
        R"({"files":[{"sha256":")" + k_digest + R"(","size":1,"path":"assets/a"}],"expires_at":200,"issued_at":100,"version":3,"channel":"stable","format":1})",
        " \t\r\n" + compact() + "\n\r\t ",
        // Escapes are decoded; validation, not reading, refuses such a path.
        compact(R"("format":1,"channel":"st\u0061ble","version":3,"issued_at":100,"expires_at":200)"),
    };
    for (const auto& text : cases) {
        const auto m = parse_manifest(text);
        ASSERT_THAT(m, IsOk()) << text;
        EXPECT_EQ(*m, expected_manifest()) << text;
    }
}

TEST(ParseManifest, ReadsTheFixturesText) {
    const Manifest sample = testing::sample_manifest();
    const auto m = parse_manifest(testing::manifest_json(sample));
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(*m, sample);
}

TEST(ParseManifest, FullRanges) {
    const auto m = parse_manifest(compact(
        R"("format":4294967295,"channel":"","version":18446744073709551615,"issued_at":0,"expires_at":18446744073709551615)",
        R"({"path":"","size":18446744073709551615,"sha256":""})"));
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(*m, (Manifest{4294967295u, "", UINT64_MAX, 0, UINT64_MAX, {OwnedEntry{"", UINT64_MAX, ""}}}));
}

// A parsed manifest keeps its bytes and its entries view them; only a text written with
// an escape is held as a decoded copy. Copies and moves hold every text they view, and
// so do manifests built from texts of their own (the sanitizer builds catch a dangling
// view here).
TEST(ParseManifest, EntriesViewTheKeptBytesAndLiveAsLongAsTheManifest) {
    const Manifest expected{1, "stable", 3, 100, 200, {{"assets/a", 1, k_digest}, {"assets/b", 2, k_digest}}};
    const std::string text = compact(R"("format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)",
                                     R"({"path":"assets/\u0061","size":1,"sha256":"DIGEST"},["assets/b",2,"DIGEST"])");
    std::optional<Manifest> copied;
    Manifest assigned;
    {
        Result<Manifest> parsed = parse_manifest(text);
        ASSERT_THAT(parsed, IsOk());
        const std::string_view kept = parsed->files.source();
        EXPECT_EQ(kept, text);
        const auto viewed = [kept](std::string_view t) {
            const std::less_equal<const char*> before;
            return before(kept.data(), t.data()) && before(t.data() + t.size(), kept.data() + kept.size());
        };
        EXPECT_FALSE(viewed(parsed->files[0].path));
        EXPECT_TRUE(viewed(parsed->files[0].sha256));
        EXPECT_TRUE(viewed(parsed->files[1].path));
        EXPECT_TRUE(viewed(parsed->files[1].sha256));
        copied = *parsed;
        Manifest moved = std::move(*parsed);
        assigned = moved;
        EXPECT_EQ(moved, expected);
    }
    EXPECT_EQ(*copied, expected);
    EXPECT_EQ(assigned, expected);
    EXPECT_EQ(assigned.files.source(), text);

    std::optional<Manifest> built = expected;
    const Manifest built_copy = *built;
    built.reset();
    EXPECT_EQ(built_copy, expected);
    EXPECT_TRUE(built_copy.files.source().empty());
}

TEST(ParseManifest, RefusesWithTheReadersDescription) {
    const std::string prefix = std::string(k_manifest_invalid) + ": ";
    const std::string header = R"("format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)";
    const std::string manifest_names = "one of `format`, `channel`, `version`, `issued_at`, `expires_at`, `files`";
    const std::string entry_names = "one of `path`, `size`, `sha256`";
    struct Case {
        std::string name;
        std::string text;
        std::string problem;  // with the needle's position appended below
        std::string needle;
        int occurrence = 1;
    };
    const std::string comment_top = compact(R"("comment":"x",)" + header);
    const std::string comment_entry = compact(header, R"({"path":"assets/a","size":1,"sha256":"DIGEST","comment":"x"})");
    const std::string twice = compact(header + R"(,"version":4)");
    const std::string no_files = "{" + header + "}";
    const std::string no_sha = compact(header, R"({"path":"assets/a","size":1})");
    const std::string size_float = compact(header, R"({"path":"assets/a","size":1.0,"sha256":"DIGEST"})");
    const std::string size_negative = compact(header, R"({"path":"assets/a","size":-1,"sha256":"DIGEST"})");
    const std::string size_exponent = compact(header, R"({"path":"assets/a","size":1e3,"sha256":"DIGEST"})");
    const std::string format_wide = compact(R"("format":4294967296,"channel":"stable","version":3,"issued_at":100,"expires_at":200)");
    const std::string version_wide = compact(R"("format":1,"channel":"stable","version":18446744073709551616,"issued_at":100,"expires_at":200)");
    const std::string version_null = compact(R"("format":1,"channel":"stable","version":null,"issued_at":100,"expires_at":200)");
    const std::string version_text = compact(R"("format":1,"channel":"stable","version":"3","issued_at":100,"expires_at":200)");
    const std::string path_number = compact(header, R"({"path":5,"size":1,"sha256":"DIGEST"})");
    const std::string files_object = "{" + header + R"(,"files":{}})";
    const std::string upper_name = compact(R"("Format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)");
    const std::string short_array = R"([1,"stable",3,100,200])";
    const std::string short_entry = compact(header, R"(["assets/a",1])");
    const std::string trailing = compact() + "@";
    const std::string second_value = compact() + " {}";
    const std::string manifest_string = R"("manifest")";
    const Case cases[] = {
        {"extra top-level member", comment_top, "unknown field `comment`, expected " + manifest_names, R"("comment")"},
        {"extra entry member", comment_entry, "unknown field `comment`, expected " + entry_names, R"("comment")"},
        {"member name in other case", upper_name, "unknown field `Format`, expected " + manifest_names, R"("Format")"},
        {"repeated version", twice, "duplicate field `version`", R"("version")", 2},
        {"missing files", no_files, "missing field `files`", "{"},
        {"missing sha256", no_sha, "missing field `sha256`", R"({"path")"},
        {"size 1.0", size_float, "invalid type: floating point `1.0`, expected u64", "1.0"},
        {"size -1", size_negative, "invalid type: integer `-1`, expected u64", "-1"},
        {"size 1e3", size_exponent, "invalid type: floating point `1e3`, expected u64", "1e3"},
        {"format 2^32", format_wide, "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {"version 2^64", version_wide, "invalid value: integer `18446744073709551616`, expected u64", "18446744073709551616"},
        {"version null", version_null, "invalid type: null, expected u64", "null"},
        {"version as text", version_text, "invalid type: string \"3\", expected u64", R"("3")"},
        {"path as number", path_number, "invalid type: integer `5`, expected a string", "5"},
        {"files as object", files_object, "invalid type: map, expected a sequence", "{}"},
        {"not a record", manifest_string, "invalid type: string \"manifest\", expected struct Manifest", R"("manifest")"},
        {"array form of 5", short_array, "invalid length 5, expected struct Manifest with 6 elements", "["},
        {"entry array of 2", short_entry, "invalid length 2, expected struct Entry with 3 elements", R"(["assets)"},
        {"trailing characters", trailing, "trailing characters", "@"},
        {"a second value", second_value, "trailing characters", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(parse_manifest(c.text), FailsWith(prefix + c.problem + at(c.text, c.needle, c.occurrence))) << c.name;
    }
}

TEST(ParseManifest, RefusesBrokenSyntax) {
    const std::string prefix = std::string(k_manifest_invalid) + ": ";
    const std::string cases[] = {"", "   ", "\xEF\xBB\xBF" + compact(), compact().substr(0, 40), "{\"format\":1,}", "not json"};
    for (const auto& text : cases) {
        const auto m = parse_manifest(text);
        ASSERT_FALSE(m.ok()) << text;
        // Our message, over the reader's description with its position.
        EXPECT_EQ(m.error().chain().size(), 2u) << m.error().render();
        EXPECT_EQ(m.error().outermost(), k_manifest_invalid);
        // std::regex: GoogleTest's own regular expressions on Windows know no brackets.
        static const std::regex position(" at line [0-9]+ column [0-9]+$");
        EXPECT_TRUE(std::regex_search(m.error().innermost(), position)) << m.error().innermost();
    }
    EXPECT_THAT(parse_manifest("\xEF\xBB\xBF" + compact()), FailsWith(prefix + "expected value at line 1 column 1"));
}

// Positions count lines from 1 in the indented layout the publisher writes.
TEST(ParseManifest, PositionInIndentedText) {
    std::string text = testing::manifest_json(testing::sample_manifest());
    const size_t files = text.find("\"files\"");
    text.insert(files, "\"note\": 1,\n  ");
    const auto m = parse_manifest(text);
    const std::string expected = std::string(k_manifest_invalid) +
                                 ": unknown field `note`, expected one of `format`, `channel`, `version`, `issued_at`, "
                                 "`expires_at`, `files`" +
                                 at(text, "\"note\"");
    EXPECT_THAT(m, FailsWith(expected));
    EXPECT_NE(at(text, "\"note\"").find("line 7 "), std::string::npos) << at(text, "\"note\"");
}

// parse_manifest reads the files as the parser hands them over; the result and every
// message must be what reading the whole document as one record gives, wherever the
// first problem lies relative to the files.
TEST(ParseManifest, ReadsAsTheWholeDocumentWould) {
    const std::string header = R"("format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200)";
    const std::string good = R"({"path":"assets/a","size":1,"sha256":"DIGEST"})";
    const std::string array_good = R"(["assets/a",1,"DIGEST"])";
    const auto files = [&](std::string_view list) { return "{" + header + R"(,"files":[)" + std::string(list) + "]}"; };
    const std::string cases[] = {
        files(good + "," + good + "," + array_good),
        files(""),
        // Elements of every kind, and values nested deeper than an entry's members.
        files(good + ",true"),
        files(good + ",null,false"),
        files(good + R"(,"x")"),
        files(good + ",[1,2]"),
        files(R"({"path":"assets/a","size":{"a":[1,{"b":2}]},"sha256":"DIGEST"})"),
        files(R"({"path":["a",[true,false,null]],"size":1,"sha256":"DIGEST"})"),
        files(R"({"path":"assets/ä
","size":1,"sha256":"DIGEST"})"),
        // An entry's problem against a later one, a later syntax error, and a problem of
        // a member declared before files but written after it.
        files(good + R"(,{"path":1},{"size":"x"})"),
        files(good + R"(,{"path":1})") + "@",
        files(R"({"path":1})").substr(0, 60),
        R"({"files":[{"path":1}],)" + header.substr(0, header.size() - 3) + R"("x"})",
        R"({"files":[{"path":1}],"format":"1","channel":"stable","version":3,"issued_at":100,"expires_at":200})",
        R"({"files":[)" + good + R"(],"format":1,"channel":"stable","version":3,"issued_at":100,"expires_at":200})",
        // Files twice, an unknown member after the files, files that are no array.
        "{" + header + R"(,"files":[)" + good + R"(],"files":[{"path":1}]})",
        "{" + header + R"(,"files":[{"path":1}],"other":1})",
        "{" + header + R"(,"files":{"path":"assets/a"}})",
        "{" + header + R"(,"files":"assets/a"})",
        "{" + header + R"(,"files":[[[[[[[[1]]]]]]]]})",
        // The array form: the sixth element is the files, whatever the length turns out.
        R"([1,"stable",3,100,200,[)" + array_good + "," + good + "]]",
        R"([1,"stable",3,100,200,[{"path":1}]])",
        R"([1,"stable",3,100,200,[{"path":1}],7])",
        R"([1,"stable",3,100,[{"path":1}],[)" + good + "]]",
        R"([[{"path":1}],1,"stable",3,100,200])",
        // Arrays that are not the files: a nested "files" member, the files of an entry.
        "{" + header + R"(,"files":[{"path":"assets/a","size":1,"sha256":"DIGEST","files":[1]}]})",
        R"([{"files":[1]}])",
        R"([1,2,3,4,5,[[1,2,3]]])",
    };
    for (std::string text : cases) {
        for (size_t p; (p = text.find("DIGEST")) != std::string::npos;) text.replace(p, 6, k_digest);
        SCOPED_TRACE(text);
        const Result<Manifest> streamed = parse_manifest(text);
        Result<Manifest> whole = json::read(text, read_manifest);
        if (!whole.ok()) whole = std::move(whole).error().context(k_manifest_invalid);
        ASSERT_EQ(streamed.ok(), whole.ok()) << (streamed.ok() ? whole.error().render() : streamed.error().render());
        if (whole.ok()) {
            EXPECT_EQ(*streamed, *whole);
        } else {
            EXPECT_EQ(streamed.error().render(), whole.error().render());
        }
    }
}

TEST(ReadReleaseId, Record) {
    struct Case {
        std::string text;
        std::optional<ReleaseId> expected;
        std::string error;  // when no value is expected
    };
    const std::string d(64, 'a');
    const Case cases[] = {
        {R"({"version":7,"sha256":")" + d + R"("})", ReleaseId{7, d}, ""},
        {R"({"sha256":")" + d + R"(","version":7})", ReleaseId{7, d}, ""},
        {R"([7,")" + d + R"("])", ReleaseId{7, d}, ""},
        // Reading does not judge the values.
        {R"({"version":0,"sha256":"X"})", ReleaseId{0, "X"}, ""},
        {R"({"version":7})", std::nullopt, "missing field `sha256` at line 1 column 1"},
        {R"({"version":7,"sha256":"x","v":1})", std::nullopt, "unknown field `v`, expected `version` or `sha256` at line 1 column 27"},
        {R"({"version":7,"version":8,"sha256":"x"})", std::nullopt, "duplicate field `version` at line 1 column 14"},
        {R"([7])", std::nullopt, "invalid length 1, expected struct ReleaseId with 2 elements at line 1 column 1"},
        {R"({"version":-7,"sha256":"x"})", std::nullopt, "invalid type: integer `-7`, expected u64 at line 1 column 12"},
    };
    for (const auto& c : cases) {
        const auto id = json::read(c.text, read_release_id);
        if (c.expected) {
            ASSERT_THAT(id, IsOk()) << c.text;
            EXPECT_EQ(*id, *c.expected) << c.text;
        } else {
            EXPECT_THAT(id, FailsWith(c.error)) << c.text;
        }
    }
}

}  // namespace
}  // namespace kbo
