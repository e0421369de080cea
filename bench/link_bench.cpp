// Updates over a simulated home link: a loopback feed behind a relay that adds the
// round trip and the rate of a player's connection (testing/link_relay.h).
//
//   ObjectsOverLink/keep   1,000 objects of 64 KiB over a 40 ms round trip at 10 MiB/s,
//                          from a server that keeps the connection: connections opened
//                          and time per object against round trip + transfer time;
//   ObjectsOverLink/close  the same from a server that closes the connection after each
//                          answer, which costs what a new connection per request costs;
//   ChecksToConverge       a release four times larger than one check can fetch at the
//                          link's rate, with a 2 s check budget: checks needed, bytes
//                          fetched in all and bytes fetched twice;
//   LargeObject            one object three times larger than the link carries within
//                          the (injected) object request limit: checks until it arrives.
//
// KBO_BENCH_LINK_OBJECTS (default 1,000) sets the object count of the first two.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "files/safe_files.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "testing/hostile_server.h"
#include "testing/install_fixture.h"
#include "testing/link_relay.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"
#include "transport/feed_layout.h"

namespace kbo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectionUse;
using testing::HostileServer;
using testing::LinkRelay;
using testing::Script;
using testing::Step;

// Just an unset variable gives the fallback. A set one is parsed as decimal, and text without
// leading digits counts as 0.
size_t env_count(const char* name, size_t fallback) {
    const char* value = std::getenv(name);
    return value ? static_cast<size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

// Builds the same bytes for the same size and seed on each run, so digests are reproducible. Only
// the low byte of each sum is kept: with seed 1, byte 0 is 7 and byte 1 is 131 + 7 = 138. Seeds
// 256 apart therefore give identical contents.
std::string content(size_t n, size_t seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return out;
}

// A feed in memory: files by path, a request for the rest of a file answered with a
// 206, and the body bytes sent counted.
class MemoryFeed {
public:
    // The responder captures `this`, so requests reach answer() on this very object, which has to
    // stay at its address while the server lives.
    explicit MemoryFeed(ConnectionUse use)
        : m_use(use), m_server(testing::Responder([this](const std::string& head) { return answer(head); }), std::nullopt, use) {}

    // Takes the same lock as answer(), so files can be added while the server is running. A second
    // put under the same path replaces the body.
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(m_mutex);
        m_files[path] = std::move(body);
    }
    uint16_t port() const { return m_server.port(); }
    // Counts the heads of all answers built, 404s included, at the moment they are handed to the
    // server. report() subtracts this from the relay's total to get body bytes.
    uint64_t head_bytes() const { return m_head_bytes.load(); }
    size_t requests() const { return m_server.requests().size(); }

private:
    Script answer(const std::string& head) {
        const std::string target = testing::request_target(head);
        std::lock_guard lock(m_mutex);
        // Stored paths have no leading slash, so a request for "/objects/ab" looks up
        // "objects/ab".
        const auto found = m_files.find(target.empty() ? target : target.substr(1));
        std::vector<std::string> headers;
        // Announces the close to the client, in step with the ConnectionUse that the server itself
        // was given.
        if (m_use == ConnectionUse::OneAnswer) headers.push_back("Connection: close");
        if (found == m_files.end()) {
            headers.push_back("Content-Length: 0");
            return send(testing::http_response("404 Not Found", headers), 0);
        }
        // A reference into the map, valid because the lock is held until the response has been
        // built as a copy.
        const std::string& body = found->second;
        constexpr std::string_view k_range = "\r\nRange: bytes=";
        // The header is matched with exactly this spelling, and only its start offset is used:
        // parsing stops at the dash and the answer runs to the end of the file. For a 100-byte
        // body, "bytes=40-" yields 60 bytes and "bytes 40-99/100". The offset must lie below the
        // body's size; substr throws for one beyond it.
        if (const size_t at = head.find(k_range); at != std::string::npos) {
            const uint64_t from = std::stoull(head.substr(at + k_range.size()));
            const std::string rest = body.substr(from);
            headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                              std::to_string(body.size()));
            headers.push_back("Content-Length: " + std::to_string(rest.size()));
            return send(testing::http_response("206 Partial Content", headers, rest), rest.size());
        }
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        return send(testing::http_response("200 OK", headers, body), body.size());
    }
    // `body` is how many bytes of `response` are payload; the remainder is the head. A response of
    // 65,656 bytes with a 65,536-byte body adds 120.
    Script send(std::string response, size_t body) {
        m_head_bytes += response.size() - body;
        return {Step::send(std::move(response))};
    }

    ConnectionUse m_use;
    std::mutex m_mutex;
    // Guarded by m_mutex, unlike the atomic m_head_bytes, which is read without the lock.
    std::map<std::string, std::string> m_files;
    std::atomic<uint64_t> m_head_bytes{0};
    // Declared last so that the mutex, map and counter exist before the server can call answer(),
    // and are destroyed only after it.
    HostileServer m_server;
};

constexpr auto k_one_way = 20ms;  // a 40 ms round trip

// Fetches the entries one after another over a single transport, so the time per object shows the
// full cost of a round trip, plus that of a new connection where the server closes. Filling the
// feed lies outside the measured time.
void BM_ObjectsOverLink(benchmark::State& state) {
    const auto use = state.range(0) == 0 ? ConnectionUse::KeepOpen : ConnectionUse::OneAnswer;
    const size_t objects = env_count("KBO_BENCH_LINK_OBJECTS", 1000);
    constexpr size_t k_object_bytes = 64 * 1024;
    constexpr uint64_t k_rate = 10 * 1024 * 1024;
    MemoryFeed feed(use);
    std::vector<OwnedEntry> entries;
    for (size_t i = 0; i < objects; ++i) {
        std::string body = content(k_object_bytes, i);
        OwnedEntry entry;
        entry.path = "assets/o" + std::to_string(i);
        entry.size = body.size();
        entry.sha256 = sha256_hex(body);
        // The digest is the path, so entries with equal contents share one stored file; each entry
        // is still requested separately below.
        feed.put("objects/" + entry.sha256, std::move(body));
        entries.push_back(std::move(entry));
    }
    for (auto _ : state) {
        // A new relay per iteration keeps the connection count to this iteration alone.
        LinkRelay link(feed.port(), {.one_way_delay = k_one_way, .bytes_per_second = k_rate});
        // The transport gets the relay's address, not the feed's own port; otherwise requests
        // would bypass the delay and the rate limit.
        auto transport = open_feed("/nowhere", FeedUrl{link.base_url()});
        if (!transport.ok()) {
            state.SkipWithError(transport.error().render().c_str());
            return;
        }
        const auto started = Clock::now();
        for (const OwnedEntry& entry : entries) {
            auto body = fetch_object(*transport, entry);
            // A failed fetch carries its error into the same check as a failed read. This loop
            // itself compares only the length, not the digest.
            auto bytes = body.ok() ? read_limited(*body, entry.size) : Result<std::string>(body.error());
            if (!bytes.ok() || bytes->size() != entry.size) {
                state.SkipWithError("an object did not arrive");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        const double transfer_ms = 1000.0 * static_cast<double>(k_object_bytes) / static_cast<double>(k_rate);
        state.counters["connections"] = static_cast<double>(link.connections());
        state.counters["ms_per_object"] = 1000.0 * seconds / static_cast<double>(objects);
        // Ten percent slack on the round trip plus the pure transfer time: 1.1 * 2 * 20 + 6.25 =
        // 50.25 ms. count() yields milliseconds because k_one_way is declared in them.
        state.counters["goal_ms_per_object"] = 1.1 * 2 * static_cast<double>(k_one_way.count()) + transfer_ms;
    }
}
// At the goal of about 50 ms each, 1,000 objects already take some 50 s, so one iteration is
// enough. Manual time reports only the span passed to SetIterationTime.
BENCHMARK(BM_ObjectsOverLink)->ArgName("close")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// An installation of its own with a fresh state, its feed behind `link`.
Installation opened(const testing::TempDir& dir, const LinkRelay& link) {
    Installation installation = testing::make_installation(dir / "dist").value();
    installation.settings.feed = FeedUrl{link.base_url()};
    return installation;
}

struct LinkInstallation {
    // Must stay ahead of `installation`, whose initializer already uses the folder; members are
    // initialized in declaration order.
    testing::TempDir dir;
    Installation installation;
    State state;

    explicit LinkInstallation(const LinkRelay& link) : installation(opened(dir, link)) {
        state.format = k_state_format;
        state.channel = std::string(testing::k_test_channel);
        state.highest = testing::test_minimum();
    }
};

struct Convergence {
    size_t checks = 0;
    bool staged = false;
};

// Repeats the update on the same installation and state, so that a check can build on what earlier
// ones left behind. A failed check counts and is followed by another, up to `most`. The first
// successful one ends the loop, and `staged` becomes true only if it left a pending version.
Convergence converge(LinkInstallation& inst, const UpdateOptions& options, size_t most) {
    Convergence result;
    while (result.checks < most) {
        ++result.checks;
        if (run_update(inst.installation, inst.state, nullptr, options).ok()) {
            result.staged = inst.state.pending.has_value();
            break;
        }
    }
    return result;
}

// The release and its signed manifest on the feed; returns the bytes of its files.
uint64_t publish(MemoryFeed& feed, const testing::ReleaseBuilder& release, uint64_t& manifest_bytes) {
    // Sums every file of the release, including any the builder adds itself, so the goals computed
    // from it cover the whole release.
    uint64_t bytes = 0;
    for (const auto& [path, body] : release.files()) {
        feed.put("objects/" + sha256_hex(body), body);
        bytes += body.size();
    }
    const auto signed_manifest = testing::sign_manifest(release.manifest());
    feed.put("manifest.json", signed_manifest.bytes);
    // The signature is filed under the digest of the exact manifest text, so both must come from
    // the same signing.
    feed.put("signatures/" + sha256_hex(signed_manifest.bytes) + ".sig", signed_manifest.signature);
    manifest_bytes = signed_manifest.bytes.size() + signed_manifest.signature.size();
    return bytes;
}

// Derives the object bytes by subtraction: relay total, less response heads, less one manifest and
// signature per check. With an 8 MiB release and 10 MiB of object bytes left over, the ratio is
// 1.25 and 2 MiB were fetched twice. The link must have carried traffic from this feed only.
void report(benchmark::State& state, const Convergence& c, const LinkRelay& link, const MemoryFeed& feed,
            uint64_t release_bytes, uint64_t manifest_bytes, double goal_checks) {
    const double delivered = static_cast<double>(link.bytes_to_clients() - feed.head_bytes());
    const double objects_delivered = delivered - static_cast<double>(c.checks * manifest_bytes);
    state.counters["checks"] = static_cast<double>(c.checks);
    state.counters["goal_checks"] = goal_checks;
    state.counters["fetched_per_release_byte"] = objects_delivered / static_cast<double>(release_bytes);
    state.counters["bytes_fetched_twice"] = objects_delivered - static_cast<double>(release_bytes);
    // Comes after the counters, which are thus set for a failed run too.
    if (!c.staged) state.SkipWithError("the release was not staged");
}

// The parts add up to 32 * 256 KiB = 8 MiB, while a 2 s budget at 1 MiB/s lets about 2 MiB
// through, so no single check can finish the release.
void BM_ChecksToConverge(benchmark::State& state) {
    constexpr uint64_t k_rate = 1024 * 1024;
    constexpr auto k_budget = 2s;
    testing::ReleaseBuilder release = testing::ReleaseBuilder().version(5);
    for (size_t i = 0; i < 32; ++i) release.file("assets/part" + std::to_string(i) + ".bin", content(256 * 1024, i));
    for (auto _ : state) {
        // Feed, relay and installation are new in each iteration, so no progress carries over from
        // a previous one.
        MemoryFeed feed(ConnectionUse::KeepOpen);
        uint64_t manifest_bytes = 0;
        const uint64_t release_bytes = publish(feed, release, manifest_bytes);
        LinkRelay link(feed.port(), {.one_way_delay = k_one_way, .bytes_per_second = k_rate});
        LinkInstallation inst(link);
        UpdateOptions options;
        // A fixed clock just after the test manifest's issue time keeps the result independent of
        // today's date.
        options.now = testing::fixed_time(testing::k_test_issued_at + 60);
        options.transport.limits.update_deadline = k_budget;
        const auto started = Clock::now();
        const Convergence c = converge(inst, options, 50);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        const double per_check = static_cast<double>(k_rate) * std::chrono::duration<double>(k_budget).count();
        // One check more than the bare transfer needs: exactly 8 MiB gives 4 + 1 = 5, and a single
        // byte beyond that gives 6.
        report(state, c, link, feed, release_bytes, manifest_bytes, std::ceil(static_cast<double>(release_bytes) / per_check) + 1);
    }
}
BENCHMARK(BM_ChecksToConverge)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Here the limit applies to the object request instead of the whole update. One request carries
// about 2 MiB of the 6 MiB object, so repeated checks get it across only by continuing from the
// part already received, which the feed serves as a 206.
void BM_LargeObject(benchmark::State& state) {
    constexpr uint64_t k_rate = 1024 * 1024;
    constexpr auto k_object_limit = 2s;
    testing::ReleaseBuilder release = testing::ReleaseBuilder().version(5).file("assets/large.bin", content(6 * 1024 * 1024, 1));
    for (auto _ : state) {
        MemoryFeed feed(ConnectionUse::KeepOpen);
        uint64_t manifest_bytes = 0;
        const uint64_t release_bytes = publish(feed, release, manifest_bytes);
        LinkRelay link(feed.port(), {.one_way_delay = k_one_way, .bytes_per_second = k_rate});
        LinkInstallation inst(link);
        UpdateOptions options;
        options.now = testing::fixed_time(testing::k_test_issued_at + 60);
        options.transport.limits.object_time_limit = k_object_limit;
        const auto started = Clock::now();
        const Convergence c = converge(inst, options, 50);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        const double per_request = static_cast<double>(k_rate) * std::chrono::duration<double>(k_object_limit).count();
        // For 6 MiB alone the goal would be 3 + 1 = 4 checks; further files in the release raise
        // it to at least 5.
        report(state, c, link, feed, release_bytes, manifest_bytes, std::ceil(static_cast<double>(release_bytes) / per_request) + 1);
    }
}
BENCHMARK(BM_LargeObject)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kbo

// Defines main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
