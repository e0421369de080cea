#include "local_server/local_server.h"

#include <chrono>
#include <thread>

#include "common/text.h"
#include "testing/raw_client.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string k_digest(64, 'a');
const std::string k_digest_upper(64, 'A');
const std::string k_other_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The serving thread takes its name as it begins, and the system lets go of a joined
// thread's entry a moment after the join returns.
bool thread_count_settles_at(std::string_view name, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (testing::threads_named(name) != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool has_header(std::string_view name) const {
        return ascii_lower(head).find("\r\n" + ascii_lower(name) + ":") != std::string::npos;
    }
};

Answer parse_answer(const std::string& raw) {
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

Answer request(uint16_t port, std::string_view method, std::string_view target) {
    auto raw = testing::exchange_raw(port, std::string(method) + " " + std::string(target) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(raw.has_value()) << "no connection to the local server";
    return parse_answer(raw.value_or(""));
}

// The prefix of a running server's base address: "/<32 hex>/".
std::string prefix_of(const LocalFeedServer& server) {
    const std::string& base = server.base_address();
    return base.substr(base.find('/', std::string_view("http://").size()));
}

// A project folder with an installation "dist" and a feed folder "feed" beside it.
struct Project {
    TempDir dir;
    fs::path root = dir / "dist";
    fs::path feed = dir / "feed";
    Project() {
        fs::create_directories(root);
        write_file(feed / "manifest.json", "{\"manifest\":1}");
        write_file(feed / "objects" / k_digest, "object bytes");
        write_file(feed / "signatures" / (k_digest + ".sig"), std::string(64, 's'));
        // Upper-case twins where the file system keeps them apart; on Windows the
        // upper-case names reach the lower-case files instead, which must not be served.
        (void)testing::make_new_file(feed / "objects" / k_digest_upper, "upper-case twin");
        (void)testing::make_new_file(feed / "signatures" / (k_digest + ".SIG"), std::string(64, 'S'));
    }
};

TEST(LocalFeedServer, ServesTheFeedLayoutUnderItsPrefixOnly) {
    Project project;
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const std::string prefix = prefix_of(*server);
    ASSERT_EQ(prefix.size(), 34u);
    EXPECT_TRUE(is_lower_hex(prefix.substr(1, 32), 32)) << prefix;
    EXPECT_EQ(server->base_address(), "http://127.0.0.1:" + std::to_string(server->port()) + prefix);

    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", prefix + "manifest.json", 200, "{\"manifest\":1}"},
        {"GET", prefix + "objects/" + k_digest, 200, "object bytes"},
        {"GET", prefix + "signatures/" + k_digest + ".sig", 200, std::string(64, 's')},
        {"GET", "/manifest.json", 404, ""},
        {"GET", "/" + std::string(32, '0') + "/manifest.json", 404, ""},
        {"GET", prefix.substr(0, 33) + "manifest.json", 404, ""},
        {"HEAD", prefix + "manifest.json", 404, ""},
        {"POST", prefix + "manifest.json", 404, ""},
        {"DELETE", prefix + "manifest.json", 404, ""},
        {"GET", prefix + "objects/" + k_digest_upper, 404, ""},
        {"GET", prefix + "signatures/" + k_digest + ".SIG", 404, ""},
        {"GET", prefix + "manifest.json?x=1", 404, ""},
        {"GET", prefix + "manifest.json?", 404, ""},
        {"GET", prefix + "%6Danifest.json", 404, ""},
        {"GET", prefix + "objects%2F" + k_digest, 404, ""},
        {"GET", prefix + "objects/../manifest.json", 404, ""},
        {"GET", prefix + "objects/" + k_digest + "/x", 404, ""},
        {"GET", prefix + "objects/" + k_digest.substr(1), 404, ""},
        {"GET", prefix + "objects/" + k_other_digest, 404, ""},
        {"GET", prefix + "signatures/" + k_digest, 404, ""},
        {"GET", prefix, 404, ""},
        {"GET", prefix + "install.json", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Answer a = request(server->port(), c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        if (c.status == 404 && c.method != "HEAD") {
            EXPECT_NE(a.head.find("\r\nContent-Length: 0\r\n"), std::string::npos);
        }
        // No headers of the launcher's own: no type, no caching, no coding.
        for (const char* name : {"Content-Type", "Content-Encoding", "Cache-Control", "ETag", "Last-Modified", "Expires"}) {
            EXPECT_FALSE(a.has_header(name)) << name << " in\n" << a.head;
        }
    }
}

TEST(LocalFeedServer, StreamsALargeFileWhole) {
    Project project;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    write_file(project.feed / "objects" / k_other_digest, big);
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const Answer a = request(server->port(), "GET", prefix_of(*server) + "objects/" + k_other_digest);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == big) << "body of " << a.body.size() << " bytes differs";
    EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << a.head;
}

TEST(LocalFeedServer, RefusesLinkedObjects) {
    Project project;
    const fs::path elsewhere = project.dir / "elsewhere";
    write_file(elsewhere / k_other_digest, "linked object");
    KBO_LINK_OR_SKIP(elsewhere / k_other_digest, project.feed / "objects" / k_other_digest, testing::LinkTo::File);
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const std::string objects = prefix_of(*server) + "objects/";
    EXPECT_EQ(request(server->port(), "GET", objects + k_other_digest).status, 404);
    EXPECT_EQ(request(server->port(), "GET", objects + k_digest).status, 200);
}

TEST(LocalFeedServer, ServesNoObjectFromALinkedObjectsFolder) {
    Project project;
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const std::string objects = prefix_of(*server) + "objects/";
    EXPECT_EQ(request(server->port(), "GET", objects + k_digest).status, 200);
    fs::create_directories(project.dir / "elsewhere");
    fs::rename(project.feed / "objects", project.dir / "elsewhere" / "real-objects");
    KBO_LINK_OR_SKIP(project.dir / "elsewhere" / "real-objects", project.feed / "objects", testing::LinkTo::Folder);
    EXPECT_EQ(request(server->port(), "GET", objects + k_digest).status, 404);
    EXPECT_EQ(request(server->port(), "GET", prefix_of(*server) + "manifest.json").status, 200);
}

TEST(LocalFeedServer, ClosesEachConnectionAfterItsAnswer) {
    Project project;
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    // A kept-alive connection would hold the single serving thread; the answer ends it.
    testing::IdleConnection connection(server->port());
    ASSERT_TRUE(connection.send("GET " + prefix_of(*server) + "manifest.json HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
    const Answer a = parse_answer(connection.read_to_close());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"manifest\":1}");
    EXPECT_NE(a.head.find("\r\nConnection: close\r\n"), std::string::npos) << a.head;
}

TEST(LocalFeedServer, DropStopsTheServerAndItsThread) {
    Project project;
    const size_t before = testing::threads_named(k_serving_thread_name);
    uint16_t first_port = 0;
    std::string first_prefix;
    {
        auto server = LocalFeedServer::start(project.root, "feed");
        ASSERT_THAT(server, IsOk());
        EXPECT_TRUE(thread_count_settles_at(k_serving_thread_name, before + 1));
        first_port = server->port();
        first_prefix = prefix_of(*server);
        EXPECT_EQ(request(first_port, "GET", first_prefix + "manifest.json").status, 200);
        // Idle clients, one that never sent a request: the drop still completes.
        testing::IdleConnection idle(first_port);
        EXPECT_TRUE(idle.connected());
    }
    EXPECT_TRUE(thread_count_settles_at(k_serving_thread_name, before));
    EXPECT_FALSE(testing::can_connect(first_port));

    auto next = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(next, IsOk());
    EXPECT_NE(prefix_of(*next), first_prefix);
    EXPECT_NE(next->port(), first_port);
    EXPECT_EQ(request(next->port(), "GET", prefix_of(*next) + "manifest.json").status, 200);
    EXPECT_EQ(request(next->port(), "GET", first_prefix + "manifest.json").status, 404);
}

TEST(LocalFeedServer, MovedServerStopsOnce) {
    Project project;
    auto started = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(started, IsOk());
    LocalFeedServer server = std::move(started).value();
    const uint16_t port = server.port();
    auto other = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(other, IsOk());
    const uint16_t other_port = other->port();
    server = std::move(other).value();  // stops the first server
    EXPECT_FALSE(testing::can_connect(port));
    EXPECT_EQ(server.port(), other_port);
    EXPECT_EQ(request(other_port, "GET", prefix_of(server) + "manifest.json").status, 200);
}

TEST(LocalFeedServer, FeedFolderIsFoundBesideTheInstallation) {
    Project project;
    write_file(project.dir / "other" / "manifest.json", "absolute");
    struct Case {
        fs::path root;
        fs::path local;
        std::string expected;  // manifest body, or the rendered error
        bool ok;
    };
    const std::vector<Case> cases = {
        {project.root, "feed", "{\"manifest\":1}", true},
        {project.root.string() + "/", "feed", "{\"manifest\":1}", true},
        {project.root / "nested", "../feed", "{\"manifest\":1}", true},
        {project.root, project.dir / "other", "absolute", true},
        {"/", "feed", "Projektordner fehlt.", false},
        {"dist", "feed", "Projektordner fehlt.", false},
        {project.root, "missing",
         "Ordner fehlt: " + (project.dir / "missing").string() + ": " + testing::os_text(testing::OsFailure::NotFound), false},
        // The path as it was built from the setting, separators included.
        {project.root, "feed/manifest.json", "Unsicherer Ordner: " + (project.dir / "feed/manifest.json").string(), false},
    };
    fs::create_directories(project.root / "nested");
    const bool linked = testing::make_link(project.feed, project.dir / "feed-link", testing::LinkTo::Folder);
    const size_t before = testing::threads_named(k_serving_thread_name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.string() + " + " + c.local.string());
        auto server = LocalFeedServer::start(c.root, c.local);
        if (!c.ok) {
            EXPECT_THAT(server, FailsWith(c.expected));
            EXPECT_TRUE(thread_count_settles_at(k_serving_thread_name, before));
            continue;
        }
        ASSERT_THAT(server, IsOk());
        EXPECT_EQ(request(server->port(), "GET", prefix_of(*server) + "manifest.json").body, c.expected);
    }
    if (!linked) GTEST_SKIP() << "the feed-link case: " << testing::k_no_links;
    EXPECT_THAT(LocalFeedServer::start(project.root, "feed-link"),
                FailsWith("Unsicherer Ordner: " + (project.dir / "feed-link").string()));
}

TEST(ResolveFeedFile, NamesOnlyTheFeedLayout) {
    Project project;
    const fs::path& f = project.feed;
    struct Case {
        std::string rest;
        std::string error;  // empty: opens
    };
    const std::string unknown(k_unknown_feed_object);
    const std::vector<Case> cases = {
        {"manifest.json", ""},
        {"objects/" + k_digest, ""},
        {"signatures/" + k_digest + ".sig", ""},
        {"", unknown},
        {"Manifest.json", unknown},
        {"manifest.json/", unknown},
        {"objects/" + k_digest_upper, unknown},
        {"objects/" + k_digest + "0", unknown},
        {"objects//" + k_digest.substr(1), unknown},
        {"objects/" + k_digest.substr(0, 63) + "g", unknown},
        {"signatures/" + k_digest + ".SIG", unknown},
        {"signatures/" + k_digest_upper + ".sig", unknown},
        {"signatures/" + k_digest + ".sigx", unknown},
        {"other/" + k_digest, unknown},
        {"objects/" + k_other_digest, "Datei fehlt: " + (f / "objects" / k_other_digest).string() +
                                          ": " + testing::os_text(testing::OsFailure::NotFound)},
        {"signatures/" + k_other_digest + ".sig", "Datei fehlt: " + (f / "signatures" / (k_other_digest + ".sig")).string() +
                                                      ": " + testing::os_text(testing::OsFailure::NotFound)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        if (c.error.empty()) {
            EXPECT_THAT(resolve_feed_file(f, c.rest), IsOk());
        } else {
            EXPECT_THAT(resolve_feed_file(f, c.rest), FailsWith(c.error));
        }
    }
    fs::create_directory(f / "objects" / k_other_digest);
    EXPECT_THAT(resolve_feed_file(f, "objects/" + k_other_digest),
                FailsWith("Unsichere Datei: " + (f / "objects" / k_other_digest).string()));
    fs::remove_all(f / "signatures");
    write_file(f / "signatures", "not a folder");
    EXPECT_THAT(resolve_feed_file(f, "signatures/" + k_digest + ".sig"),
                FailsWith("Unsicherer Ordner: " + (f / "signatures").string()));
}

TEST(IsLoopbackPeer, AcceptsOnlyLoopbackAddresses) {
    struct Case {
        std::string address;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},     {"127.255.255.255", true}, {"127.1.2.3", true},  {"::1", true},
        {"128.0.0.1", false},    {"10.0.0.1", false},       {"0.0.0.0", false},   {"::ffff:127.0.0.1", false},
        {"::", false},           {"", false},               {"127.0.0", false},   {"127.0.0.1.5", false},
        {"127.0.0.256", false},  {"1270.0.0.1", false},     {"127..0.1", false},  {"127.0.0.1 ", false},
        {"localhost", false},    {"0:0:0:0:0:0:0:1x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_peer(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace kbo
