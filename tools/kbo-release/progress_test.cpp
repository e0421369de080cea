#include "progress.h"

#include <sstream>

#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Runs `files` files of `file_bytes` each through a Progress in chunks of `chunk`.
std::string run(ProgressStyle style, uint64_t files, uint64_t file_bytes, uint64_t chunk) {
    std::ostringstream out;
    {
        Progress p(out, style, "hashing", files, files * file_bytes);
        for (uint64_t f = 0; f < files; ++f) {
            for (uint64_t done = 0; done < file_bytes; done += chunk) p.advance(std::min(chunk, file_bytes - done));
            p.file_done();
        }
    }
    return out.str();
}

TEST(Progress, TerminalRedrawsOneLineAndEndsIt) {
    const std::string text = run(ProgressStyle::Terminal, 3, 1'000'000, 4'096);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    const auto frames = split(text.substr(1, text.size() - 2), '\r');
    // At most one frame per percent and per file, however small the chunks.
    EXPECT_LE(frames.size(), 100u + 3u + 1u);
    EXPECT_GE(frames.size(), 50u);
    EXPECT_EQ(frames.front().rfind("hashing: 0% (0/3 files, 0 B of 2.9 MiB)", 0), 0u);
    EXPECT_EQ(frames.back().rfind("hashing: 100% (3/3 files, 2.9 MiB of 2.9 MiB)", 0), 0u);
    int last = -1;
    for (const std::string& f : frames) {
        const int percent = std::stoi(f.substr(std::string("hashing: ").size()));
        EXPECT_GE(percent, last) << f;
        last = percent;
    }
}

TEST(Progress, PlainLinesAtEveryTenthOfALargeRun) {
    const uint64_t file = 40ull * 1024 * 1024;
    const std::string text = run(ProgressStyle::Lines, 2, file, 1024 * 1024);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = split(text, '\n');
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), 11u) << text;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("hashing: " + std::to_string(i * 10) + "% (", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), "hashing: 100% (2/2 files, 80.0 MiB of 80.0 MiB)");
}

TEST(Progress, SmallRunsStayQuietUnlessOnATerminal) {
    EXPECT_EQ(run(ProgressStyle::Lines, 5, 1'000, 100), "");
    EXPECT_EQ(run(ProgressStyle::Silent, 5, 100ull * 1024 * 1024, 1024 * 1024), "");
    EXPECT_NE(run(ProgressStyle::Terminal, 5, 1'000, 100), "");
    // An empty release is complete from the start.
    EXPECT_EQ(run(ProgressStyle::Terminal, 0, 0, 1).rfind("\rhashing: 100% (0/0 files, 0 B of 0 B)", 0), 0u);
}

TEST(Progress, FormatsBytesAndTimes) {
    struct Bytes {
        uint64_t value;
        const char* text;
    };
    for (const Bytes& c : {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1024, "1.0 KiB"}, Bytes{1536, "1.5 KiB"},
                           Bytes{8'589'934'592, "8.0 GiB"}}) {
        EXPECT_EQ(format_bytes(c.value), c.text);
    }
    struct Time {
        uint64_t value;
        const char* text;
    };
    for (const Time& c : {Time{0, "1970-01-01 00:00:00 UTC"}, Time{951'782'400, "2000-02-29 00:00:00 UTC"},
                          Time{951'868'799, "2000-02-29 23:59:59 UTC"}, Time{1'700'000'000, "2023-11-14 22:13:20 UTC"},
                          Time{4'102'444'800, "2100-01-01 00:00:00 UTC"}}) {
        EXPECT_EQ(format_utc(c.value), c.text);
    }
}

}  // namespace
}  // namespace kbo::release_tool
