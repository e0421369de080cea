#include "install/settings.h"

#include <functional>

#include "files/safe_files.h"
#include "manifest/manifest.h"
#include "testing/install_fixture.h"
#include "testing/testing.h"
#include "transport/feed_url.h"

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view k_neutral_point_key = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view k_no_point_key = "0200000000000000000000000000000000000000000000000000000000000000";

// The members of install.json as JSON texts, written on one line in declared order.
struct Fields {
    std::string format = "1";
    std::string channel = "\"stable\"";
    std::string public_key = "\"" + testing::release_key().public_hex() + "\"";
    std::string minimum = R"({"version":1,"sha256":")" + std::string(64, 'e') + "\"}";
    std::string feed = R"({"url":"https://updates.example/feed"})";

    std::string text() const {
        return R"({"format":)" + format + R"(,"channel":)" + channel + R"(,"public_key":)" + public_key +
               R"(,"minimum":)" + minimum + R"(,"feed":)" + feed + "}";
    }
};

std::string json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string invalid_settings(const fs::path& root, std::string_view reader_message) {
    return "Ungültige Einstellungen: " + (root / "install.json").string() + ": " + std::string(reader_message);
}

::testing::Matcher<const Result<Installation>&> outcome(const std::string& expected) {
    if (expected.empty()) return IsOk();
    return FailsWith(expected);
}

TEST(OpenInstallation, ReadsValidSettingsAndCreatesVersions) {
    struct Case {
        std::string name;
        std::string text;
        Feed feed;
    };
    Fields local;
    local.feed = R"({"local":"../feed folder"})";
    const std::string array_form = "[1,\"stable\"," + json_text(testing::release_key().public_hex()) + ",[7," +
                                   json_text(std::string(64, 'a')) + R"(],{"url":"http://localhost/f"}])";
    const Case cases[] = {
        {"object form", Fields().text(), FeedUrl{"https://updates.example/feed"}},
        {"local feed, path kept as written", local.text(), FeedLocal{"../feed folder"}},
        {"array form, surrounded by white space", " \t\r\n" + array_form + "\n\t \r",
         FeedUrl{"http://localhost/f"}},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root / "install.json", c.text);
        auto opened = open_installation(root.path());
        ASSERT_THAT(opened, IsOk()) << c.name;
        EXPECT_EQ(opened->root, root.path());
        EXPECT_EQ(opened->settings.format, 1u);
        EXPECT_EQ(opened->settings.channel, "stable");
        EXPECT_EQ(opened->settings.public_key, testing::release_key().public_hex());
        EXPECT_EQ(opened->settings.feed, c.feed) << c.name;
        EXPECT_EQ(opened->key.bytes(), testing::release_key().public_key());
        EXPECT_TRUE(fs::is_directory(root / "versions")) << c.name;
    }
    TempDir root;
    write_file(root / "install.json", array_form);
    auto opened = open_installation(root.path());
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(opened->settings.minimum, (ReleaseId{7, std::string(64, 'a')}));
}

TEST(OpenInstallation, AppliesEachSettingsRule) {
    struct Case {
        std::string name;
        std::function<void(Fields&)> change;
        std::string expected;  // a reader message gets the settings context; empty: opened
    };
    const std::string channel_rule(k_channel_invalid);
    const std::string unknown(k_unknown_installation);
    const std::string release_id(k_release_id_invalid);
    const std::string key = testing::release_key().public_hex();
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        return s;
    };
    const Case cases[] = {
        {"channel of 32 characters", [](Fields& f) { f.channel = json_text(std::string(32, 'a')); }, ""},
        {"channel of every allowed kind", [](Fields& f) { f.channel = "\"a-z_0-9\""; }, ""},
        {"channel of 33 characters", [](Fields& f) { f.channel = json_text(std::string(33, 'a')); }, channel_rule},
        {"empty channel", [](Fields& f) { f.channel = "\"\""; }, channel_rule},
        {"channel with upper case", [](Fields& f) { f.channel = "\"Stable\""; }, channel_rule},
        {"channel with a dot", [](Fields& f) { f.channel = "\"sta.ble\""; }, channel_rule},
        {"format 2", [](Fields& f) { f.format = "2"; }, unknown},
        {"format 0", [](Fields& f) { f.format = "0"; }, unknown},
        {"key in upper-case hex", [&](Fields& f) { f.public_key = json_text(upper(key)); }, unknown},
        {"key of 63 digits", [&](Fields& f) { f.public_key = json_text(key.substr(1)); }, unknown},
        {"key of 65 digits", [&](Fields& f) { f.public_key = json_text(key + "0"); }, unknown},
        {"key with a non-hex digit", [&](Fields& f) { f.public_key = json_text("g" + key.substr(1)); }, unknown},
        {"key of the neutral point", [](Fields& f) { f.public_key = json_text(k_neutral_point_key); },
         std::string(k_public_key_invalid)},
        {"key that encodes no point", [](Fields& f) { f.public_key = json_text(k_no_point_key); },
         std::string(k_ed25519_key_not_a_point)},
        {"minimum version 0", [](Fields& f) { f.minimum = "[0," + json_text(std::string(64, 'e')) + "]"; }, release_id},
        {"minimum digest in upper case", [](Fields& f) { f.minimum = "[1," + json_text(std::string(64, 'E')) + "]"; },
         release_id},
        {"minimum digest of 63 digits", [](Fields& f) { f.minimum = "[1," + json_text(std::string(63, 'e')) + "]"; },
         release_id},
        {"feed address not on loopback", [](Fields& f) { f.feed = R"({"url":"http://example.com/feed"})"; },
         std::string(k_feed_not_secure)},
        {"feed address with a query", [](Fields& f) { f.feed = R"({"url":"https://example.com/?"})"; },
         std::string(k_invalid_feed_url)},
        {"local feed path is not checked here", [](Fields& f) { f.feed = R"({"local":""})"; }, ""},
    };
    for (const auto& c : cases) {
        TempDir root;
        Fields fields;
        c.change(fields);
        write_file(root / "install.json", fields.text());
        EXPECT_THAT(open_installation(root.path()), outcome(c.expected)) << c.name;
        if (!c.expected.empty()) {
            EXPECT_FALSE(fs::exists(root / "versions")) << c.name;
        }
    }
}

TEST(OpenInstallation, RefusesMalformedJson) {
    const std::string good = Fields().text();
    // The member that is wrong comes first, so that its column is easy to see.
    const std::string rest = good.substr(1);
    struct Case {
        std::string name;
        std::string text;
        std::string reader_message;
    };
    const Case cases[] = {
        {"an undeclared member", R"({"extra":1,)" + rest,
         "unknown field `extra`, expected one of `format`, `channel`, `public_key`, `minimum`, `feed` at line 1 "
         "column 2"},
        {"a repeated member", R"({"channel":"stable",)" + rest, "duplicate field `channel` at line 1 column 32"},
        {"a missing member", R"({"format":1})", "missing field `channel` at line 1 column 1"},
        {"a byte-order mark", "\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
        {"something after the value", good + " {}", "trailing characters at line 1 column " +
                                                       std::to_string(good.size() + 2)},
        {"format beyond 32 bits", R"({"format":4294967296,)" + rest.substr(rest.find(',') + 1),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
        {"format with a fraction", R"({"format":1.0,)" + rest.substr(rest.find(',') + 1),
         "invalid type: floating point `1.0`, expected u32 at line 1 column 11"},
        {"feed with both keys", R"({"feed":{"url":"https://a/","local":"f"},)" + rest.substr(0, rest.find(",\"feed\"")) +
                                    "}",
         "invalid length 2, expected enum Feed with one member at line 1 column 9"},
        {"feed with another key", R"({"feed":{"path":"f"},)" + rest.substr(0, rest.find(",\"feed\"")) + "}",
         "unknown variant `path`, expected `local` or `url` at line 1 column 10"},
        {"feed as a bare string", R"({"feed":"https://a/",)" + rest.substr(0, rest.find(",\"feed\"")) + "}",
         "invalid type: string \"https://a/\", expected enum Feed at line 1 column 9"},
        {"feed address not a string", R"({"feed":{"url":5},)" + rest.substr(0, rest.find(",\"feed\"")) + "}",
         "invalid type: integer `5`, expected a string at line 1 column 16"},
        {"array form of four elements", "[1,\"stable\",\"" + testing::release_key().public_hex() + "\",[1,\"e\"]]",
         "invalid length 4, expected struct Settings with 5 elements at line 1 column 1"},
        {"minimum with an undeclared member", R"({"minimum":{"version":1,"sha256":"e","size":1},)" +
                                                  rest.substr(0, rest.find(",\"minimum\"")) + "}",
         "unknown field `size`, expected `version` or `sha256` at line 1 column 38"},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root / "install.json", c.text);
        EXPECT_THAT(open_installation(root.path()), FailsWith(invalid_settings(root.path(), c.reader_message)))
            << c.name;
        EXPECT_EQ(testing::read_file(root / "install.json"), c.text) << c.name;
    }
}

TEST(OpenInstallation, ReadsAtMost65536Bytes) {
    const std::string good = Fields().text();
    struct Case {
        size_t size;
        std::string expected;
    };
    const Case cases[] = {{65'536, ""}, {65'537, std::string(k_over_limit)}};
    for (const auto& c : cases) {
        TempDir root;
        ASSERT_LT(good.size(), c.size);
        write_file(root / "install.json", good + std::string(c.size - good.size(), ' '));
        EXPECT_THAT(open_installation(root.path()), outcome(c.expected)) << c.size;
    }
}

TEST(OpenInstallation, RefusesUnsafeFoldersAndFiles) {
    using testing::LinkTo;
    struct Case {
        std::string name;
        // Makes the fault; false when this system cannot make it.
        std::function<bool(const fs::path& root)> arrange;
        std::string message;    // the start of the rendered error, before the path
        fs::path entry;         // below the root
        std::string os_suffix;  // after the path
    };
    const Case cases[] = {
        {"versions is a file", [](const fs::path& root) { write_file(root / "versions", ""); return true; },
         "Unsicherer Ordner: ", "versions", ""},
        {"versions is a link to a folder",
         [](const fs::path& root) {
             fs::create_directory(root / "elsewhere");
             return testing::make_link(root / "elsewhere", root / "versions", LinkTo::Folder);
         },
         "Unsicherer Ordner: ", "versions", ""},
        {"install.json is a link",
         [](const fs::path& root) {
             fs::rename(root / "install.json", root / "real.json");
             return testing::make_link(root / "real.json", root / "install.json", LinkTo::File);
         },
         "Unsichere Datei: ", "install.json", ""},
        {"install.json is missing", [](const fs::path& root) { fs::remove(root / "install.json"); return true; },
         "Datei fehlt: ", "install.json", ": "},
        {"the root is missing", [](const fs::path& root) { fs::remove_all(root); return true; }, "Ordner fehlt: ", "", ": "},
    };
    std::string not_made;
    for (const auto& c : cases) {
        TempDir parent;
        const fs::path root = parent / "install";
        fs::create_directory(root);
        write_file(root / "install.json", Fields().text());
        if (!c.arrange(root)) {
            testing::note_not_made(not_made, c.name);
            continue;
        }
        const fs::path entry = c.entry.empty() ? root : root / c.entry;
        EXPECT_THAT(open_installation(root), FailsStartingWith(c.message + entry.string() + c.os_suffix)) << c.name;
    }
    if (!not_made.empty()) GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << ")";
}

// Each case breaks its own rule and every later one: the earliest rule decides.
TEST(OpenInstallation, ReportsTheEarliestOfSeveralFaults) {
    struct Fault {
        std::string expected;
        std::function<void(Fields&)> change;
        bool versions_file = false;
    };
    const std::vector<Fault> faults = {
        {"extra", [](Fields& f) { f.feed += R"(,"extra":0)"; }},
        {std::string(k_unknown_installation), [](Fields& f) { f.format = "2"; }},
        {std::string(k_channel_invalid), [](Fields& f) { f.channel = "\"Main\""; }},
        {std::string(k_release_id_invalid), [](Fields& f) { f.minimum = "[0," + json_text(std::string(64, 'e')) + "]"; }},
        {std::string(k_feed_not_secure), [](Fields& f) { f.feed = R"({"url":"ftp://example.com/"})"; }},
        {std::string(k_public_key_invalid), [](Fields& f) { f.public_key = json_text(k_neutral_point_key); }},
        {"Unsicherer Ordner: ", [](Fields&) {}, true},
    };
    for (size_t first = 0; first < faults.size(); ++first) {
        TempDir root;
        Fields fields;
        bool versions_file = false;
        // Later faults first, so that an earlier one that extends a member keeps its change.
        for (size_t i = faults.size(); i-- > first;) {
            faults[i].change(fields);
            versions_file = versions_file || faults[i].versions_file;
        }
        write_file(root / "install.json", fields.text());
        if (versions_file) write_file(root / "versions", "");
        const auto opened = open_installation(root.path());
        ASSERT_FALSE(opened.ok()) << first;
        const std::string rendered = opened.error().render();
        if (first == 0) {
            EXPECT_EQ(opened.error().outermost(), "Ungültige Einstellungen: " + (root / "install.json").string());
        } else {
            EXPECT_EQ(rendered.rfind(faults[first].expected, 0), 0u) << rendered;
        }
    }
}

TEST(VersionDir, JoinsVersionAndNonceBelowVersions) {
    TempDir root;
    auto opened = testing::make_installation(root.path());
    ASSERT_THAT(opened, IsOk());
    const std::string nonce = "00112233445566778899AaBbCcDdEeFf";
    EXPECT_EQ(version_dir(*opened, Installed{{7, std::string(64, 'a')}, nonce}),
              root / "versions" / ("v7-" + nonce));
    EXPECT_EQ(version_dir(*opened, Installed{{18446744073709551615u, ""}, "x"}),
              root / "versions" / "v18446744073709551615-x");
}

}  // namespace
}  // namespace kbo
