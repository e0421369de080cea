// The counting file server answers what the update tests and benchmarks rely on: files
// larger than one streamed piece whole and from a Range offset, empty files with their
// length, missing files as 404, and counts and interruptions since the last reset.
#include "testing/counting_file_server.h"

#include <httplib.h>

#include <random>

#include "testing/testing.h"

namespace kbo::testing {
namespace {

// Pseudo-random bytes, so a body read from a wrong offset shows.
std::string pattern(size_t size) {
    std::mt19937 generator(17);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

httplib::Result get(const CountingFileServer& server, const std::string& path, const std::string& range = "") {
    httplib::Client client(server.base_url().substr(0, server.base_url().size() - 1));
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get(("/" + path).c_str(), headers);
}

TEST(CountingFileServer, AnswersFilesWholeAndFromARangeOffset) {
    TempDir t;
    const std::string big = pattern(600 * 1024 + 17);  // more than two streamed pieces
    write_file(t / "objects" / "big", big);
    write_file(t / "objects" / "empty", "");
    CountingFileServer server(t.path());

    struct Case {
        std::string path;
        std::string range;
        int status;
        std::string body;
        std::string content_length;
    };
    const Case cases[] = {
        {"objects/big", "", 200, big, std::to_string(big.size())},
        {"objects/big", "bytes=300000-", 206, big.substr(300000), std::to_string(big.size() - 300000)},
        {"objects/big", "bytes=262143-262145", 206, big.substr(262143, 3), "3"},
        {"objects/empty", "", 200, "", "0"},
        {"objects/missing", "", 404, "", "0"},
        {"objects/../objects/big", "", 404, "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range);
        auto answer = get(server, c.path, c.range);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->get_header_value("Content-Length"), c.content_length);
        if (c.status != 404) {
            EXPECT_TRUE(answer->body == c.body) << "body of " << answer->body.size() << " bytes";
        }
    }
}

TEST(CountingFileServer, CountsAndInterruptsSinceTheLastReset) {
    TempDir t;
    write_file(t / "objects" / "a", "abcdef");
    write_file(t / "manifest.json", "{}");
    CountingFileServer server(t.path());

    ASSERT_TRUE(get(server, "manifest.json"));
    ASSERT_TRUE(get(server, "objects/a", "bytes=2-"));
    EXPECT_EQ(server.requests("objects/"), 1u);
    EXPECT_EQ(server.requests(), 2u);
    EXPECT_EQ(server.request_paths(), (std::vector<std::string>{"manifest.json", "objects/a"}));
    EXPECT_EQ(server.request_ranges(), (std::vector<std::string>{"", "bytes=2-"}));

    server.reset();
    EXPECT_EQ(server.requests(), 0u);
    int fired = 0;
    server.interrupt({2, std::nullopt, [&fired] { ++fired; }});
    auto first = get(server, "objects/a");
    auto second = get(server, "objects/a");
    auto third = get(server, "objects/a");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(third->status, 200);
    EXPECT_EQ(fired, 1);

    // Cut after the head and two bytes of the body: the client sees a short body.
    server.reset();
    server.interrupt({1, size_t{2}, [&fired] { ++fired; }});
    auto cut = get(server, "objects/a");
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(!cut || cut->body.size() < 6);

    // Act first, then answer in full.
    server.reset();
    server.interrupt({1, std::nullopt, [&fired] { ++fired; }, true});
    auto answered = get(server, "objects/a");
    EXPECT_EQ(fired, 3);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "abcdef");
}

}  // namespace
}  // namespace kbo::testing
