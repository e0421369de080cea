// What the launcher fetches to update a large file of which it holds an older version,
// for bench/patch_bench.sh, which runs it on the same archives as the peers:
//
//   kbo_chunk_stage_bench stage <old> <new> [link]
//       an installation whose active copy holds <old> as a game-data file, and a feed
//       whose next release holds <new> there, with the chunk indexes the publisher
//       writes (write_chunk_indexes). stage_version runs twice in this process against a
//       counting file server (ranges served), behind a relay that counts the bytes sent
//       to the launcher: once with the index, once with chunks/ taken away (the whole
//       object, as before indexes). With "link" the relay is a home link: 40 ms round
//       trip, 50 Mbit/s.
//   kbo_chunk_stage_bench peak <old> <new>
//       the same installation updated by a whole launcher process (--install-only, the
//       prepare run included) under /usr/bin/time -v: its peak resident memory.
//
// Prints "key value" lines. Everything lives in a fresh folder under $TMPDIR, removed at
// the end; the archives themselves are only read.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "chunk_indexes.h"
#include "install/settings.h"
#include "install/state.h"
#include "install/update.h"
#include "install/verify.h"
#include "manifest/package_path.h"
#include "testing/bench_release.h"
#include "testing/counting_file_server.h"
#include "testing/link_relay.h"
#include "transport/feed_transport.h"

namespace {

namespace fs = std::filesystem;
using namespace kbo;
using kbo::bench::die;

constexpr std::string_view k_active_nonce = "0123456789abcdef0123456789abcdef";
// 40 ms round trip, 50 Mbit/s.
constexpr testing::LinkShape k_home_link{std::chrono::milliseconds(20), 50'000'000 / 8};

fs::path fresh_dir() {
    std::random_device rd;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         ("kbo-chunk-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir);
    return dir;
}

uint16_t port_of(const std::string& base_url) {
    const size_t colon = base_url.rfind(':');
    return static_cast<uint16_t>(std::strtoul(base_url.c_str() + colon + 1, nullptr, 10));
}

// The installation and the feed of one measurement, removed when it goes away.
struct Setup {
    fs::path dir = fresh_dir();
    bench::BenchFeed feed{dir / "feed"};
    bench::BenchRelease first;
    bench::BenchRelease second;
    Installed active;
    uint64_t index_bytes = 0;
    std::unique_ptr<testing::CountingFileServer> server;
    std::unique_ptr<testing::LinkRelay> relay;

    Setup(const fs::path& old_pack, const fs::path& new_pack, testing::LinkShape shape) {
        // A placeholder game-data file that the two releases replace by the archives.
        const bench::BenchRelease base = feed.make_release(1, bench::ReleaseShape{1, 1}, 1);
        first = feed.with_file(base, 1, 0, old_pack);
        second = feed.with_file(base, 2, 0, new_pack);
        feed.publish(second);
        std::ostringstream progress;
        auto indexes = release_tool::write_chunk_indexes(feed.folder(), second.manifest,
                                                         release_tool::ProgressStyle::Silent, progress);
        if (!indexes.ok()) die(indexes.error().render());
        const Entry& pack = second.manifest.files[k_release_executables.size()];
        if (release_tool::has_chunk_index(pack.size))
            index_bytes = fs::file_size(release_tool::chunk_index_file(feed.folder(), pack.sha256));
        server = std::make_unique<testing::CountingFileServer>(feed.folder());
        relay = std::make_unique<testing::LinkRelay>(port_of(server->base_url()), shape);
        active = bench::install_copy(dir / "inst", feed, first, std::string(k_active_nonce));
        bench::write_installation(dir / "inst", first.id, "{\"url\": \"" + relay->base_url() + "\"}", active);
    }
    ~Setup() {
        relay.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path root() const { return dir / "inst"; }
    // Takes the chunk indexes away from the feed, or gives them back.
    void indexes_served(bool served) const {
        const fs::path on = feed.folder() / "chunks", off = feed.folder() / "chunks.off";
        std::error_code ec;
        if (served) fs::rename(off, on, ec);
        else fs::rename(on, off, ec);
    }
};

struct Staged {
    uint64_t bytes = 0;
    size_t object_requests = 0;
    size_t range_requests = 0;
    uint64_t range_bytes = 0;  // what the Range headers of objects/ asked for
    size_t index_requests = 0;
    uint64_t index_range_bytes = 0;  // what those of chunks/ asked for (the first one as sent)
    double seconds = 0;
    std::string error;  // staging failed (over a slow link, the whole object may not fit one check)
};

Staged stage_once(Setup& s) {
    auto installation = open_installation(s.root());
    if (!installation.ok()) die(installation.error().render());
    auto verified = verify_version(*installation, s.active, CheckTime::Skip);
    if (!verified.ok()) die(verified.error().render());
    const ActiveCopy active{s.active, std::move(verified).value()};
    auto release = verify_manifest(s.second.manifest_bytes, s.second.signature, installation->key,
                                   installation->settings.channel);
    if (!release.ok()) die(release.error().render());
    auto transport = open_feed(installation->root, Feed{FeedUrl{s.relay->base_url()}});
    if (!transport.ok()) die(transport.error().render());
    s.server->reset();
    const uint64_t before = s.relay->bytes_to_clients();
    const auto start = std::chrono::steady_clock::now();
    auto staged = stage_version(*installation, *transport, *release, &active);
    const auto end = std::chrono::steady_clock::now();
    Staged r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    if (!staged.ok()) {
        r.error = staged.error().render();
        return r;
    }
    r.bytes = s.relay->bytes_to_clients() - before;
    r.object_requests = s.server->requests("objects/");
    r.index_requests = s.server->requests("chunks/");
    const std::vector<std::string> paths = s.server->request_paths();
    const std::vector<std::string> ranges = s.server->request_ranges();
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].empty()) continue;
        unsigned long long from = 0, to = 0;
        if (std::sscanf(ranges[i].c_str(), "bytes=%llu-%llu", &from, &to) != 2 || to < from) continue;
        if (paths[i].starts_with("chunks/")) {
            r.index_range_bytes += to - from + 1;
        } else {
            ++r.range_requests;
            r.range_bytes += to - from + 1;
        }
    }
    std::error_code ec;
    fs::remove_all(version_dir(*installation, *staged), ec);
    return r;
}

void print(const char* prefix, const Staged& r) {
    if (!r.error.empty()) {
        std::printf("%sfailed_after %.3f\n%serror %s\n", prefix, r.seconds, prefix, r.error.c_str());
        return;
    }
    std::printf("%sfetched_bytes %llu\n%sobject_requests %zu\n%srange_requests %zu\n%srange_bytes %llu\n"
                "%sindex_requests %zu\n%sindex_range_bytes %llu\n%sseconds %.3f\n",
                prefix, static_cast<unsigned long long>(r.bytes), prefix, r.object_requests, prefix, r.range_requests,
                prefix, static_cast<unsigned long long>(r.range_bytes), prefix, r.index_requests, prefix,
                static_cast<unsigned long long>(r.index_range_bytes), prefix, r.seconds);
}

int stage(const fs::path& old_pack, const fs::path& new_pack, bool link) {
    Setup s(old_pack, new_pack, link ? k_home_link : testing::LinkShape{});
    std::printf("index_bytes %llu\n", static_cast<unsigned long long>(s.index_bytes));
    const Staged chunked = stage_once(s);
    if (!chunked.error.empty()) die("staging failed: " + chunked.error);
    print("", chunked);
    s.indexes_served(false);
    print("whole_", stage_once(s));
    return 0;
}

int peak(const fs::path& old_pack, const fs::path& new_pack) {
    Setup s(old_pack, new_pack, testing::LinkShape{});
    const fs::path report = s.dir / "time.txt";
    const std::string command = "env KBO_HEADLESS=1 /usr/bin/time -v '" + (s.root() / "KeltoBrimleOskavane.exe").string() +
                                "' --install-only >/dev/null 2>'" + report.string() + "'";
    const uint64_t before = s.relay->bytes_to_clients();
    const int rc = std::system(command.c_str());
    std::ifstream in(report);
    std::string line;
    unsigned long long peak_kib = 0;
    while (std::getline(in, line)) {
        const std::string key = "Maximum resident set size (kbytes): ";
        if (const size_t at = line.find(key); at != std::string::npos) peak_kib = std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
    }
    auto installation = open_installation(s.root());
    if (!installation.ok()) die(installation.error().render());
    auto state = load_state(*installation);
    if (rc != 0 || !state.ok() || !state->pending || state->pending->id != s.second.id) {
        std::ifstream log(s.root() / "launcher.log");
        std::stringstream text;
        text << log.rdbuf();
        die("the launcher did not stage release 2 (exit " + std::to_string(rc) + "):\n" + text.str());
    }
    std::printf("index_bytes %llu\npeak_kib %llu\nfetched_bytes %llu\nobject_requests %zu\nrange_requests %zu\n",
                static_cast<unsigned long long>(s.index_bytes), peak_kib,
                static_cast<unsigned long long>(s.relay->bytes_to_clients() - before), s.server->requests("objects/"),
                [&] {
                    // Of the object: the index's own range requests are counted apart.
                    size_t n = 0;
                    const std::vector<std::string> paths = s.server->request_paths();
                    const std::vector<std::string> ranges = s.server->request_ranges();
                    for (size_t i = 0; i < ranges.size(); ++i) n += ranges[i].empty() || paths[i].starts_with("chunks/") ? 0 : 1;
                    return n;
                }());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "stage" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "link")))
        return stage(argv[2], argv[3], argc == 5);
    if (command == "peak" && argc == 4) return peak(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s stage <old> <new> [link]\n       %s peak <old> <new>\n", argv[0], argv[0]);
    return 2;
}
