/*
 * Tests the local feed server from the outside, over raw sockets, and its two helpers for feed
 * names and peer addresses directly. A temporary project supplies the feed folder, a started
 * server supplies port and prefix, and `request` sends one request and splits the raw reply into
 * an Answer that the tests compare. The later tests surround the server with slow, silent or
 * broken clients and time both its answer and its stop. Serving threads are counted by name
 * against a baseline taken beforehand, which shows whether a dropped or failed server left its
 * thread behind.
 */
#include "local_server/local_server.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "local_server/loopback_http.h"

#include "common/text.h"
#include "testing/raw_client.h"
#include "testing/testing.h"

namespace kbo {
namespace {

using testing::TempDir;
using testing::write_file;

// Project writes files under this digest and tries to add upper-case twins of the object and the
// signature.
const std::string k_digest(64, 'a');
const std::string k_digest_upper(64, 'A');
// A well-formed name that Project does not create: tests use it as a missing file or put a file of
// their own there.
const std::string k_other_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The serving thread takes its name as it begins, and the system lets go of a joined
// thread's entry a moment after the join returns.
bool thread_count_settles_at(std::string_view name, size_t count) {
    // Polls for up to two seconds instead of checking once, because the count may lag behind a
    // start or a join; false means that the count never matched in that time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (testing::threads_named(name) != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Status 0 stands for no usable answer, such as a connection closed without one; head and body are
// then empty.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool has_header(std::string_view name) const {
        // The leading line break ties the match to the start of a header line, so a name inside a
        // value or in the status line is not found; both sides are lowered because header names
        // ignore case.
        return ascii_lower(head).find("\r\n" + ascii_lower(name) + ":") != std::string::npos;
    }
};

Answer parse_answer(const std::string& raw) {
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    // Anything without the expected version or without the blank line after the head stays at
    // status 0 instead of throwing in the conversion below.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    // The version and its space take nine characters, so the three digits of the status begin at
    // index 9.
    a.status = std::stoi(raw.substr(9, 3));
    // Keeps the line break of the last header, so a search for a whole line such as
    // "\r\nContent-Length: 0\r\n" also matches when that header comes last.
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

// A request line of "method target version" (no version: the line ends after the
// target, as an HTTP/0.9 request does), with the header lines after Host.
Answer request(uint16_t port, std::string_view method, std::string_view target, std::string_view version = "HTTP/1.1",
               std::string_view headers = "") {
    // The final line break is added when sending: with a version it forms the blank line that ends
    // the head, while with an empty version it only ends the request line, as in "GET /x\r\n".
    std::string bytes = std::string(method) + " " + std::string(target);
    if (!version.empty()) bytes += " " + std::string(version) + "\r\nHost: 127.0.0.1\r\n" + std::string(headers);
    auto raw = testing::exchange_raw(port, bytes + "\r\n");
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
    // Must stay the first member: `root` and `feed` are initialised from it, and members are set
    // up in the order of their declaration.
    TempDir dir;
    fs::path root = dir / "dist";
    fs::path feed = dir / "feed";
    Project() {
        fs::create_directories(root);
        write_file(feed / "manifest.json", "{\"manifest\":1}");
        write_file(feed / "objects" / k_digest, "object bytes");
        write_file(feed / "signatures" / (k_digest + ".sig"), std::string(64, 's'));
        write_file(feed / "chunks" / k_digest, "chunk index");
        // Upper-case twins where the file system keeps them apart; on Windows the
        // upper-case names reach the lower-case files instead, which must not be served.
        (void)testing::make_new_file(feed / "objects" / k_digest_upper, "upper-case twin");
        (void)testing::make_new_file(feed / "signatures" / (k_digest + ".SIG"), std::string(64, 'S'));
    }
};

// Sends a table of requests to one server, so a request that upset the server would also show in
// the rows after it.
TEST(LocalFeedServer, ServesTheFeedLayoutUnderItsPrefixOnly) {
    Project project;
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const std::string prefix = prefix_of(*server);
    // A slash, 32 hex digits and a closing slash make 34 characters.
    ASSERT_EQ(prefix.size(), 34u);
    EXPECT_TRUE(is_lower_hex(prefix.substr(1, 32), 32)) << prefix;
    EXPECT_EQ(server->base_address(), "http://127.0.0.1:" + std::to_string(server->port()) + prefix);

    struct Case {
        std::string method;
        std::string target;
        int status;  // 0: closed without an answer
        std::string body;
        std::string version = "HTTP/1.1";
        std::string headers = "";
    };
    const std::string manifest = "{\"manifest\":1}";
    // The expected answers follow from the target being compared byte for byte. `prefix.substr(0,
    // 33)` drops the closing slash of the prefix, "%6D" would be an "m" if it were decoded, and
    // `k_digest.substr(1)` leaves 63 digits where 64 are needed. A signature name without ".sig"
    // fails on its length.
    const std::vector<Case> cases = {
        {"GET", prefix + "manifest.json", 200, manifest},
        {"GET", prefix + "objects/" + k_digest, 200, "object bytes"},
        {"GET", prefix + "signatures/" + k_digest + ".sig", 200, std::string(64, 's')},
        {"GET", prefix + "chunks/" + k_digest, 200, "chunk index"},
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
        // The target exactly as received: a fragment is part of the name.
        {"GET", prefix + "manifest.json#x", 404, ""},
        {"GET", prefix + "objects/" + k_digest + "#", 404, ""},
        {"GET", "http://127.0.0.1" + prefix + "manifest.json", 404, ""},
        // Headers change nothing: no ranges, no conditions, no kept-alive connection.
        {"GET", prefix + "manifest.json", 200, manifest, "HTTP/1.1", "Range: bytes=1-3\r\n"},
        {"GET", prefix + "objects/" + k_digest, 200, "object bytes", "HTTP/1.1", "Range: bytes=0-0\r\nIf-Range: x\r\n"},
        {"GET", prefix + "manifest.json", 200, manifest, "HTTP/1.1", "If-None-Match: *\r\nConnection: keep-alive\r\n"},
        {"GET", prefix + "manifest.json", 200, manifest, "HTTP/1.0"},
        // Every other request line gets the same empty 404, never a 400 or 414.
        {"get", prefix + "manifest.json", 404, ""},
        {"Get", prefix + "manifest.json", 404, ""},
        {"PROPFIND", prefix + "manifest.json", 404, ""},
        {"GET", prefix + "manifest.json", 404, "", ""},
        {"GET", prefix + "manifest.json", 404, "", "HTTP/0.9"},
        {"GET", prefix + "manifest.json", 404, "", "HTTP/2.0"},
        {"GET", prefix + "manifest.json", 404, "", "HTTP/1.1 extra"},
        {"GET", prefix + "manifest.json", 404, "", "http/1.1"},
        {"GET", " " + prefix + "manifest.json", 404, ""},
        {"GET", prefix + "manifest.json?" + std::string(9 * 1024, 'a'), 404, ""},
        {"GET", prefix + std::string(60 * 1024, 'a'), 404, ""},
        // A head past its size limit: answered while its request line was read, else closed.
        {"GET", prefix + "manifest.json", 404, "", "HTTP/1.1", "X: " + std::string(70 * 1024, 'a') + "\r\n"},
        {"GET", prefix + std::string(70 * 1024, 'a'), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Answer a = request(server->port(), c.method, c.target, c.version, c.headers);
        // For the rows with status 0 the reply is empty, and parse_answer turns that into status 0
        // and an empty body, so the same two comparisons cover them.
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        if (c.status == 404 && c.method != "HEAD") {
            EXPECT_NE(a.head.find("\r\nContent-Length: 0\r\n"), std::string::npos);
        }
        // No headers of the launcher's own: no type, no caching, no coding.
        for (const char* name : {"Content-Type", "Content-Encoding", "Cache-Control", "ETag", "Last-Modified", "Expires",
                                 "Content-Range", "Accept-Ranges"}) {
            EXPECT_FALSE(a.has_header(name)) << name << " in\n" << a.head;
        }
    }
}

TEST(LocalFeedServer, StreamsALargeFileWhole) {
    Project project;
    // The server sends at most 256 KiB at a time, so this size takes twelve full pieces and a last
    // one of 17 bytes; a loop that lost the short remainder would fail here.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // Neighbouring bytes differ, so a body that slipped by one byte does not compare equal: i = 1
    // gives 7919 >> 3 = 989 with low byte 0xDD, and i = 2 gives 1979 with low byte 0xBB.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    write_file(project.feed / "objects" / k_other_digest, big);
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const Answer a = request(server->port(), "GET", prefix_of(*server) + "objects/" + k_other_digest);
    EXPECT_EQ(a.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(a.body == big) << "body of " << a.body.size() << " bytes differs";
    EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << a.head;
}

// The link has a valid object name and leads to a readable file, so the 404 can only come from the
// refusal of links; the plain object beside it is still served.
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

// Swaps the objects folder for a link while the server runs. The link leads to the same files, so
// the first 200 and the later 404 for one object show that the folder is checked on each object
// request and not just at the start. The manifest lies outside that folder and stays available.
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
    // A baseline instead of an assumed zero, so the test compares only what its own server adds
    // and takes away.
    const size_t before = testing::threads_named(k_serving_thread_name);
    uint16_t first_port = 0;
    std::string first_prefix;
    {
        auto server = LocalFeedServer::start(project.root, "feed");
        ASSERT_THAT(server, IsOk());
        EXPECT_TRUE(thread_count_settles_at(k_serving_thread_name, before + 1));
        // Port and prefix are copied out because they are needed after the server of this block is
        // gone.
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
    // Each start draws a new prefix, so an address kept from the first server is worth nothing at
    // the second: the last request below sends the old prefix to the new port and gets 404.
    EXPECT_NE(prefix_of(*next), first_prefix);
    EXPECT_NE(next->port(), first_port);
    EXPECT_EQ(request(next->port(), "GET", prefix_of(*next) + "manifest.json").status, 200);
    EXPECT_EQ(request(next->port(), "GET", first_prefix + "manifest.json").status, 404);
}

// The running server sits behind a unique_ptr, so a move passes on the pointer and leaves the
// serving thread alone. Handles that were moved from hold nothing, and their destruction stops no
// server.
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
    // The assignment above returns only after the replaced server was stopped and its thread
    // joined, so no waiting is needed before this check.
    EXPECT_FALSE(testing::can_connect(port));
    EXPECT_EQ(server.port(), other_port);
    EXPECT_EQ(request(other_port, "GET", prefix_of(server) + "manifest.json").status, 200);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::string in_ms(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Cuts to one decimal without rounding: 12345 microseconds become "12.3 ms".
    return std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100) + " ms";
}

// A request head as the launcher's HTTP client sends it.
std::string launcher_head(const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kbo\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
           "Cache-Control: no-cache\r\n\r\n";
}

// Generous bounds: a busy machine must not fail them, the faults they catch are seconds.
constexpr milliseconds k_answer_bound = k_request_head_limit + milliseconds(3000);
constexpr milliseconds k_stop_bound{2000};

// A client that sends `bytes` one at a time, one every `every`, from a thread of its own,
// until the server closes the connection, it is told to stop, or 30 s have passed. Its
// times count from its first byte, or from connecting when it sends none.
class Trickler {
public:
    // The bytes move into the lambda, so the thread works on a copy of its own that does not
    // depend on the caller's string.
    Trickler(uint16_t port, std::string bytes, milliseconds every)
        : m_connection(port), m_thread([this, bytes = std::move(bytes), every] { run(bytes, every); }) {}
    // The flag is read once per round and a round waits at most about one interval, so the join is
    // short. It has to happen here, because the thread uses the other members and a std::thread
    // destroyed while joinable ends the program.
    ~Trickler() {
        m_stop = true;
        m_thread.join();
    }
    // How long after the first byte the server closed the connection; none while it is open.
    std::optional<milliseconds> closed_after() {
        // The sending thread writes the time while the test thread reads it, so both take the
        // mutex.
        std::lock_guard lock(m_mutex);
        return m_closed_after;
    }
    // Waits up to `wait` for the server to close the connection.
    bool closed_within(milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (!closed_after()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

private:
    void run(const std::string& bytes, milliseconds every) {
        const auto first = Clock::now();
        // The index keeps counting past the last byte: from then on the loop sends nothing and
        // only watches for the close. The 30 seconds end the thread even if the server never
        // closes the connection.
        for (size_t i = 0; !m_stop && since(first) < std::chrono::seconds(30); ++i) {
            // The result is ignored because the server may close at any moment; the check below is
            // what notices that.
            if (i < bytes.size()) (void)m_connection.send(bytes.substr(i, 1));
            // Doubles as the pause between two bytes, so a close is seen during the pause and not
            // only at the next send.
            if (m_connection.closed_within(static_cast<int>(every.count()))) {
                std::lock_guard lock(m_mutex);
                m_closed_after = since(first);
                return;
            }
        }
    }

    testing::IdleConnection m_connection;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::optional<milliseconds> m_closed_after;
    // Must stay the last member: the thread starts during construction and at once uses the
    // connection, the flag, the mutex and the time, which therefore have to exist already.
    std::thread m_thread;
};

// Local clients that try to hold the server, all connected before the launcher asks.
struct Crowd {
    // Held by pointer so that the references returned by `connect` stay valid while the vector
    // grows; `half_closed` and other callers add connections one after another.
    std::vector<std::unique_ptr<testing::IdleConnection>> connections;
    // The thread of a Trickler has captured its address, so the object may not move when the
    // vector grows.
    std::vector<std::unique_ptr<Trickler>> tricklers;

    testing::IdleConnection& connect(uint16_t port) {
        connections.push_back(std::make_unique<testing::IdleConnection>(port));
        EXPECT_TRUE(connections.back()->connected());
        return *connections.back();
    }
    void idle(uint16_t port, size_t count) {
        for (size_t i = 0; i < count; ++i) connect(port);
    }
    void trickling(uint16_t port) {
        // Heads that never end within the limit: the feed's own path under a guessed
        // prefix, and header lines without end.
        tricklers.push_back(std::make_unique<Trickler>(port, launcher_head("/" + std::string(32, '0') + "/manifest.json"),
                                                       milliseconds(100)));
        // This head lacks its closing blank line, and its 220 bytes at two per second would need
        // 110 seconds, far longer than the client itself runs. The first one is complete, but its
        // 163 bytes take about 16 seconds.
        tricklers.push_back(std::make_unique<Trickler>(
            port, "GET /x HTTP/1.1\r\nX: " + std::string(200, 'a'), milliseconds(500)));
    }
    // Three clients that stop sending at different points: before the first byte, inside the
    // request line, and after a header line but before the blank line. None of these heads can
    // become whole any more, although the clients can still receive.
    void half_closed(uint16_t port) {
        connect(port).shutdown_send();
        testing::IdleConnection& part = connect(port);
        EXPECT_TRUE(part.send("GET /manifest.json HT"));
        part.shutdown_send();
        testing::IdleConnection& line = connect(port);
        EXPECT_TRUE(line.send("GET /manifest.json HTTP/1.1\r\nHost: x\r\n"));
        line.shutdown_send();
    }
    // The hello is built with an explicit length of 11 because it contains zero bytes; without the
    // length the string would end at the first of them.
    void garbage(uint16_t port) {
        // A TLS client hello, bytes without any line feed, and lines of no request.
        EXPECT_TRUE(connect(port).send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, '\x7f')));
        EXPECT_TRUE(connect(port).send(std::string(40 * 1024, 'g')));
        EXPECT_TRUE(connect(port).send("\x01\x02\x03 \xff\xfe\r\n\r\n\r\nzz\n"));
        EXPECT_TRUE(connect(port).send(std::string(20, '\n')));
    }
};

TEST(LocalFeedServer, AnswersTheLauncherAndStopsWhateverOtherClientsDo) {
    Project project;
    struct Scenario {
        std::string name;
        std::function<void(uint16_t, Crowd&)> gather;
    };
    // The last but one scenario opens twice as many connections as the server keeps, so the
    // launcher's request has to get through although the limit is already used up.
    const std::vector<Scenario> scenarios = {
        {"50 idle connections", [](uint16_t port, Crowd& crowd) { crowd.idle(port, 50); }},
        {"trickling heads", [](uint16_t port, Crowd& crowd) { crowd.trickling(port); }},
        {"half-closed connections", [](uint16_t port, Crowd& crowd) { crowd.half_closed(port); }},
        {"garbage", [](uint16_t port, Crowd& crowd) { crowd.garbage(port); }},
        {"more connections than the server holds",
         [](uint16_t port, Crowd& crowd) { crowd.idle(port, 2 * k_max_open_connections); }},
        {"all of them at once",
         [](uint16_t port, Crowd& crowd) {
             crowd.idle(port, 50);
             crowd.trickling(port);
             crowd.half_closed(port);
             crowd.garbage(port);
         }},
    };
    const size_t threads_before = testing::threads_named(k_serving_thread_name);
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Declared outside the timed parts, so its clients are still connected while the launcher
        // asks and while the server stops.
        Crowd crowd;
        auto server = LocalFeedServer::start(project.root, "feed");
        ASSERT_THAT(server, IsOk());
        scenario.gather(server->port(), crowd);
        // Let the server take them all in before the launcher's turn.
        std::this_thread::sleep_for(milliseconds(200));

        const auto asked = Clock::now();
        const auto raw = testing::exchange_raw(server->port(), launcher_head(prefix_of(*server) + "manifest.json"));
        const Clock::duration answered_in = Clock::now() - asked;
        const Answer a = parse_answer(raw.value_or(""));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"manifest\":1}");
        // The bound is the time limit for a head plus three seconds, so the launcher may have to
        // wait for slow heads to run out, but not for one such client after another.
        EXPECT_LT(answered_in, k_answer_bound);

        const auto stopping = Clock::now();
        {
            // Moving the server into a block of its own puts its destructor, with stop and join,
            // exactly between the two time stamps.
            LocalFeedServer dropped = std::move(server).value();
        }
        const Clock::duration stopped_in = Clock::now() - stopping;
        EXPECT_LT(stopped_in, k_stop_bound);
        ::testing::Test::RecordProperty("scenario_" + std::to_string(&scenario - scenarios.data()),
                                        scenario.name + ": answer " + in_ms(answered_in) + ", stop " + in_ms(stopped_in));
        // Stopping has to close the connections of these clients as well, so each of them sees the
        // end within a second.
        for (const auto& connection : crowd.connections) EXPECT_TRUE(connection->closed_within(1000));
        for (const auto& trickler : crowd.tricklers) EXPECT_TRUE(trickler->closed_within(milliseconds(1000)));
        EXPECT_TRUE(thread_count_settles_at(k_serving_thread_name, threads_before));
    }
}

// Three clients run side by side against the one serving thread: one sends its head too slowly,
// one sends nothing, and one starts late but then finishes in time.
TEST(LocalFeedServer, GivesAHeadItsLimitFromItsFirstByte) {
    Project project;
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    const std::string head = launcher_head(prefix_of(*server) + "manifest.json");
    // The launcher's own head, a byte every 100 ms: closed unanswered once the limit is up.
    Trickler trickler(server->port(), head, milliseconds(100));
    // A connection that never sends a byte goes after a limit of its own.
    Trickler idle(server->port(), "", milliseconds(100));
    // Idle for longer than the head's own limit leaves before the first byte, then the
    // head in two parts: counted from its first byte it is in time.
    testing::IdleConnection late(server->port());
    std::this_thread::sleep_for(milliseconds(1300));
    ASSERT_TRUE(late.send(head.substr(0, 20)));
    // The head is whole about 1000 ms after its first byte but about 2300 ms after connecting, so
    // the 200 below depends on the limit counting from the first byte.
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(late.send(head.substr(20)));
    const Answer a = parse_answer(late.read_to_close());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"manifest\":1}");

    // Has to be an ASSERT: the lines below dereference `closed_after()`, which is empty until the
    // connection is closed.
    ASSERT_TRUE(trickler.closed_within(k_answer_bound));
    EXPECT_GE(*trickler.closed_after(), k_request_head_limit - milliseconds(100));
    EXPECT_LT(*trickler.closed_after(), k_answer_bound);
    ASSERT_TRUE(idle.closed_within(k_answer_bound));
    // The client's clock starts in its thread, slightly after the connection was made, so the
    // measured time can fall a little short of the server's limit; the 100 ms allow for that.
    EXPECT_GE(*idle.closed_after(), k_idle_connection_limit - milliseconds(100));
    EXPECT_LT(*idle.closed_after(), k_answer_bound);
}

TEST(LocalFeedServer, StopEndsAnAnswerInHand) {
    Project project;
    // Larger than what the socket buffers of both sides hold, so the answer waits on a
    // client that reads nothing.
    write_file(project.feed / "objects" / k_other_digest, std::string(64 * 1024 * 1024, 'o'));
    auto server = LocalFeedServer::start(project.root, "feed");
    ASSERT_THAT(server, IsOk());
    testing::IdleConnection stalled(server->port());
    ASSERT_TRUE(stalled.send(launcher_head(prefix_of(*server) + "objects/" + k_other_digest)));
    // Gives the server time to start the answer and fill the buffers, so that the stop meets a
    // send that is waiting and not an idle server.
    std::this_thread::sleep_for(milliseconds(300));
    const auto stopping = Clock::now();
    {
        LocalFeedServer dropped = std::move(server).value();
    }
    const Clock::duration stopped_in = Clock::now() - stopping;
    // The client never reads, so the join can only return in time if stopping also breaks off a
    // blocked send.
    EXPECT_LT(stopped_in, k_stop_bound);
    ::testing::Test::RecordProperty("stop", in_ms(stopped_in));
    EXPECT_TRUE(stalled.closed_within(5000));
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
    // A trailing slash on the root is dropped before its parent is taken, so both spellings lead
    // to the same feed. With "dist/nested" the parent is "dist", and "../feed" leads from there to
    // the folder beside it. An absolute path replaces the parent altogether. The roots "/" and
    // "dist" fail because neither has a folder above it to start from.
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
    // The link is tried here but judged after the loop, so the other cases still run on a system
    // where it cannot be made.
    const bool linked = testing::make_link(project.feed, project.dir / "feed-link", testing::LinkTo::Folder);
    const size_t before = testing::threads_named(k_serving_thread_name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.string() + " + " + c.local.string());
        auto server = LocalFeedServer::start(c.root, c.local);
        if (!c.ok) {
            EXPECT_THAT(server, FailsWith(c.expected));
            // A refused start must not leave a serving thread behind, so the count has to be back
            // at the baseline.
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

// Calls the lookup directly because the server answers a failed lookup with a plain 404; only here
// can the different errors be told apart.
TEST(ResolveFeedFile, NamesOnlyTheFeedLayout) {
    Project project;
    const fs::path& f = project.feed;
    struct Case {
        std::string rest;
        std::string error;  // empty: opens
    };
    const std::string unknown(k_unknown_feed_object);
    // Misspelt names fail before a file is looked for, while well-formed names of missing files
    // get as far as opening and report the system's error. "objects//" with 63 digits has a tail
    // of the right length, 64, but the slash in it is not a hex digit. "manifest.json/" is split
    // at its slash and names no known folder.
    const std::vector<Case> cases = {
        {"manifest.json", ""},
        {"objects/" + k_digest, ""},
        {"signatures/" + k_digest + ".sig", ""},
        {"chunks/" + k_digest, ""},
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
        {"chunks/" + k_digest_upper, unknown},
        {"chunks/" + k_digest + ".sig", unknown},
        {"chunks/" + k_other_digest, "Datei fehlt: " + (f / "chunks" / k_other_digest).string() + ": " +
                                         testing::os_text(testing::OsFailure::NotFound)},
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
    // A folder under a valid object name passes the name check and is refused when it is opened as
    // a file.
    fs::create_directory(f / "objects" / k_other_digest);
    EXPECT_THAT(resolve_feed_file(f, "objects/" + k_other_digest),
                FailsWith("Unsichere Datei: " + (f / "objects" / k_other_digest).string()));
    // With a plain file in place of the folder the error names the folder, because the folder is
    // checked before the file in it is opened.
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
    // The address must split into exactly four decimal parts: "127.0.0" runs out of dots too
    // early, and "127.0.0.1.5" still has one left at the fourth part. "1270" has too many digits,
    // "127..0.1" has an empty part, and the trailing space is left over after the last number. The
    // IPv4-mapped form fails at its first part, "::ffff:127", which is longer than three
    // characters.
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
