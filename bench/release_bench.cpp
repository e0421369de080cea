// Verification and staging of a whole release, each beside the command-line tools a
// user would compare it with, measured in the same run over the same files and the same
// server:
//
//   verify/many, verify/one  verify_version of an installed copy of 1 GiB in 1,000
//                            game-data files, and of 1 GiB in one file, against
//                            `sha256sum` and `openssl dgst -sha256` over its files;
//   small                    verify_version of the small release of the start-up
//                            measurement (KBO_BENCH_SMALL_FILES, KBO_BENCH_SMALL_BYTES);
//   stage                    stage_version of the release from the local feed with no
//                            local copies, against `curl` fetching the same objects from
//                            the same local update server over one kept connection plus
//                            `sha256sum -c` (and plus `openssl dgst`) plus one flush of
//                            every file (`sync`), as staging flushes before the copy
//                            counts; then the same release where all but one object is
//                            in the active copy, served by a counting server, against
//                            `cp` of those files plus `sha256sum -c` plus the flush; and
//                            staging from nginx serving the same feed folder against
//                            `curl` from it plus `openssl dgst` plus the flush.
//
// KBO_BENCH_RELEASE_BYTES (default 1 GiB) and KBO_BENCH_RELEASE_FILES (default 1,000)
// set the game data's size. Each group builds its installation and feed in a fresh
// folder under the system's temporary folder and removes it before the next group
// starts; `--group=<name>` (repeatable: verify, small, stage) runs only those groups. After the
// runs, each comparison is printed as a ratio of throughputs (above 1: ours is faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "install/settings.h"
#include "install/update.h"
#include "install/verify.h"
#include "testing/bench_release.h"
#include "testing/counting_file_server.h"
#include "testing/nginx.h"
#include "transport/feed_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace kbo;
using kbo::bench::die;

constexpr uint64_t k_default_release_bytes = uint64_t{1} << 30;
constexpr size_t k_default_release_files = 1000;
// The small release of the start-up measurement (bench/process_bench.sh uses the same).
constexpr size_t k_default_small_files = 16;
constexpr uint64_t k_default_small_bytes = uint64_t{1} << 20;
constexpr std::string_view k_active_nonce = "0123456789abcdef0123456789abcdef";

fs::path fresh_dir() {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("kbo-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir);
    return dir;
}

void run_command(benchmark::State& state, const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) state.SkipWithError(("command failed (" + std::to_string(rc) + "): " + command.substr(0, 200)).c_str());
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The release's files as relative paths, one a line, in the file `list`, and a command
// that hands them to `tool` through xargs: a shell's one command line holds 128 KiB at
// most, less than the paths of a large release.
std::string over_file_list(const Manifest& manifest, const fs::path& list, const std::string& tool) {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const Entry& e : manifest.files) out << e.path << "\n";
    return "xargs -a '" + list.string() + "' -d '\\n' " + tool;
}

// Flushes every file and folder below the current folder once, as staging does before
// it moves a copy into place.
constexpr const char* k_flush_all = "find . -print0 | xargs -0 sync";

Installation open_or_die(const fs::path& root) {
    auto installation = open_installation(root);
    if (!installation.ok()) die(installation.error().render());
    return std::move(installation).value();
}

VerifiedManifest verified_or_die(const Installation& installation, const bench::BenchRelease& release) {
    auto verified = verify_manifest(release.manifest_bytes, release.signature, installation.key,
                                    installation.settings.channel);
    if (!verified.ok()) die(verified.error().render());
    return std::move(verified).value();
}

FeedTransport open_or_die(const Installation& installation, const Feed& feed) {
    auto transport = open_feed(installation.root, feed);
    if (!transport.ok()) die(transport.error().render());
    return std::move(transport).value();
}

bench::ReleaseShape shape_from_env(size_t files) {
    return bench::ReleaseShape{files, bench::env_size("KBO_BENCH_RELEASE_BYTES", k_default_release_bytes)};
}

size_t files_from_env() {
    return static_cast<size_t>(bench::env_size("KBO_BENCH_RELEASE_FILES", k_default_release_files));
}

// ---------------------------------------------------------------- verification

// An installation whose active copy is a generated release; the feed folder that made
// it is gone again, so only the copy takes disk space.
struct VerifyFixture {
    fs::path dir;
    std::optional<Installation> installation;
    Installed active;
    Manifest manifest;
    fs::path folder;

    explicit VerifyFixture(bench::ReleaseShape shape) : dir(fresh_dir()) {
        const bench::BenchFeed feed(dir / "feed");
        const bench::BenchRelease release = feed.make_release(1, shape, 1);
        active = bench::install_copy(dir / "inst", feed, release, std::string(k_active_nonce));
        bench::write_installation(dir / "inst", release.id, R"({"local": "feed"})", active);
        fs::remove_all(dir / "feed");
        installation = open_or_die(dir / "inst");
        manifest = release.manifest;
        folder = version_dir(*installation, active);
    }
    ~VerifyFixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::unique_ptr<VerifyFixture> g_verify;

void set_bytes(benchmark::State& state, const Manifest& manifest) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench::release_bytes(manifest)));
}

void BM_VerifyVersion(benchmark::State& state) {
    for (auto _ : state) {
        auto verified = verify_version(*g_verify->installation, g_verify->active, CheckTime::Skip);
        if (!verified.ok()) {
            state.SkipWithError(verified.error().render().c_str());
            break;
        }
    }
    set_bytes(state, g_verify->manifest);
}

void BM_VerifySha256sum(benchmark::State& state) {
    const std::string command = "cd " + quoted(g_verify->folder) + " && " +
                                over_file_list(g_verify->manifest, g_verify->dir / "files.txt", "sha256sum") + " >/dev/null";
    for (auto _ : state) run_command(state, command);
    set_bytes(state, g_verify->manifest);
}

void BM_VerifyOpenSslDgst(benchmark::State& state) {
    const std::string command = "cd " + quoted(g_verify->folder) + " && " +
                                over_file_list(g_verify->manifest, g_verify->dir / "files.txt", "openssl dgst -sha256") +
                                " >/dev/null";
    for (auto _ : state) run_command(state, command);
    set_bytes(state, g_verify->manifest);
}

// ---------------------------------------------------------------- staging

// An installation whose active copy is release 1, and a feed with release 1 and
// release 2, which has new content in its first game-data file only.
struct StageFixture {
    fs::path dir;
    std::optional<bench::BenchFeed> feed;
    bench::BenchRelease first;
    bench::BenchRelease second;
    std::optional<Installation> installation;
    std::optional<ActiveCopy> active;
    std::optional<VerifiedManifest> release;
    std::unique_ptr<testing::CountingFileServer> counting;
    // The same feed as a studio's static host serves it; none when nginx does not start.
    std::optional<testing::Nginx> nginx;

    explicit StageFixture(bench::ReleaseShape shape) : dir(fresh_dir()) {
        feed.emplace(dir / "feed");
        first = feed->make_release(1, shape, 1);
        second = feed->change_one_file(first, 2, 0, 2);
        feed->publish(second);
        const Installed installed = bench::install_copy(dir / "inst", *feed, first, std::string(k_active_nonce));
        bench::write_installation(dir / "inst", first.id, R"({"local": "feed"})", installed);
        installation = open_or_die(dir / "inst");
        auto verified = verify_version(*installation, installed, CheckTime::Skip);
        if (!verified.ok()) die(verified.error().render());
        active = ActiveCopy{installed, std::move(verified).value()};
        release = verified_or_die(*installation, second);
        counting = std::make_unique<testing::CountingFileServer>(feed->folder());
        if (std::optional<testing::Nginx> started = testing::Nginx::serve(dir / "nginx", feed->folder()))
            nginx.emplace(std::move(*started));
    }
    ~StageFixture() {
        counting.reset();
        nginx.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path scratch() const { return dir / "scratch"; }
};

std::unique_ptr<StageFixture> g_stage;

void remove_staged(const Installation& installation, const Result<Installed>& staged) {
    std::error_code ec;
    if (staged.ok()) fs::remove_all(version_dir(installation, *staged), ec);
}

enum class Reuse { None, ActiveCopy };
// Which server a download comes from: the local update server of the feed folder, or
// nginx serving the same folder.
enum class Server { Local, Nginx };

void stage(benchmark::State& state, Reuse reuse, Server server = Server::Local) {
    StageFixture& f = *g_stage;
    if (server == Server::Nginx && !f.nginx) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const Feed feed = reuse == Reuse::ActiveCopy ? Feed{FeedUrl{f.counting->base_url()}}
                      : server == Server::Nginx ? Feed{FeedUrl{f.nginx->base_url()}}
                                                : Feed{FeedLocal{"feed"}};
    size_t object_requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FeedTransport transport = open_or_die(*f.installation, feed);
        f.counting->reset();
        state.ResumeTiming();

        auto staged = stage_version(*f.installation, transport, *f.release, reuse == Reuse::None ? nullptr : &*f.active);

        state.PauseTiming();
        object_requests = f.counting->requests("objects/");
        remove_staged(*f.installation, staged);
        if (!staged.ok()) {
            state.SkipWithError(staged.error().render().c_str());
            break;
        }
        state.ResumeTiming();
    }
    if (reuse == Reuse::ActiveCopy) state.counters["object_requests"] = static_cast<double>(object_requests);
    set_bytes(state, f.second.manifest);
}

void BM_StageFromFeed(benchmark::State& state) { stage(state, Reuse::None); }
void BM_StageFromNginx(benchmark::State& state) { stage(state, Reuse::None, Server::Nginx); }
void BM_StageReusingActive(benchmark::State& state) { stage(state, Reuse::ActiveCopy); }

enum class Hasher { Sha256sum, OpenSsl };

// curl fetches every object of release 2 from a local update server of the same feed
// into a scratch folder, one request per object as staging makes them over one kept
// connection; then the hash, and every file and the folder flushed once, as staging
// flushes what it staged before the copy counts.
void curl_and_hash(benchmark::State& state, Hasher hasher, Server server = Server::Local) {
    StageFixture& f = *g_stage;
    if (server == Server::Nginx && !f.nginx) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const fs::path config = f.dir / "curl.conf";
    const fs::path sums = f.dir / "sums.txt";
    for (auto _ : state) {
        state.PauseTiming();
        FeedTransport transport = open_or_die(*f.installation, FeedLocal{"feed"});
        const std::string base = server == Server::Nginx ? f.nginx->base_url() : transport.base().href();
        {
            std::ofstream out(config, std::ios::binary | std::ios::trunc);
            std::ofstream sum(sums, std::ios::binary | std::ios::trunc);
            for (const Entry& e : f.second.manifest.files) {
                out << "url = \"" << base << "objects/" << e.sha256 << "\"\n";
                out << "output = \"" << (f.scratch() / e.sha256).string() << "\"\n";
                sum << e.sha256 << "  " << e.sha256 << "\n";
            }
        }
        fs::create_directories(f.scratch());
        const std::string hash = hasher == Hasher::Sha256sum
                                     ? "sha256sum --quiet --strict -c " + quoted(sums)
                                     : "openssl dgst -sha256 * >/dev/null";
        const std::string command = "curl --silent --fail --noproxy '*' --config " + quoted(config) + " && cd " +
                                    quoted(f.scratch()) + " && " + hash + " && " + k_flush_all;
        state.ResumeTiming();
        run_command(state, command);
        state.PauseTiming();
        fs::remove_all(f.scratch());
        state.ResumeTiming();
    }
    set_bytes(state, f.second.manifest);
}

void BM_CurlPlusSha256sum(benchmark::State& state) { curl_and_hash(state, Hasher::Sha256sum); }
void BM_CurlPlusOpenSslDgst(benchmark::State& state) { curl_and_hash(state, Hasher::OpenSsl); }
void BM_CurlFromNginxPlusOpenSslDgst(benchmark::State& state) { curl_and_hash(state, Hasher::OpenSsl, Server::Nginx); }

// The local copying alone: cp of the active copy's files plus sha256sum -c of them, and
// the copies flushed once.
void BM_CopyPlusSha256sum(benchmark::State& state) {
    StageFixture& f = *g_stage;
    const fs::path folder = version_dir(*f.installation, f.active->installed);
    const fs::path sums = f.dir / "copy-sums.txt";
    {
        std::ofstream sum(sums, std::ios::binary | std::ios::trunc);
        for (const Entry& e : f.first.manifest.files) sum << e.sha256 << "  " << e.path << "\n";
    }
    const std::string command = "cp -r " + quoted(folder) + " " + quoted(f.scratch()) + " && cd " + quoted(f.scratch()) +
                                " && sha256sum --quiet --strict -c " + quoted(sums) + " && " + k_flush_all;
    for (auto _ : state) {
        run_command(state, command);
        state.PauseTiming();
        fs::remove_all(f.scratch());
        state.ResumeTiming();
    }
    set_bytes(state, f.first.manifest);
}

// ---------------------------------------------------------------- running

void register_all() {
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
    };
    timed(benchmark::RegisterBenchmark("verify/BM_VerifyVersion", BM_VerifyVersion));
    timed(benchmark::RegisterBenchmark("verify/BM_Sha256sum", BM_VerifySha256sum));
    timed(benchmark::RegisterBenchmark("verify/BM_OpenSslDgst", BM_VerifyOpenSslDgst));
    benchmark::RegisterBenchmark("small/BM_VerifyVersion", BM_VerifyVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
    timed(benchmark::RegisterBenchmark("stage/BM_StageFromFeed", BM_StageFromFeed));
    timed(benchmark::RegisterBenchmark("stage/BM_CurlPlusSha256sum", BM_CurlPlusSha256sum));
    timed(benchmark::RegisterBenchmark("stage/BM_CurlPlusOpenSslDgst", BM_CurlPlusOpenSslDgst));
    timed(benchmark::RegisterBenchmark("stage/BM_StageFromNginx", BM_StageFromNginx));
    timed(benchmark::RegisterBenchmark("stage/BM_CurlFromNginxPlusOpenSslDgst", BM_CurlFromNginxPlusOpenSslDgst));
    timed(benchmark::RegisterBenchmark("stage/BM_StageReusingActive", BM_StageReusingActive));
    timed(benchmark::RegisterBenchmark("stage/BM_CopyPlusSha256sum", BM_CopyPlusSha256sum));
}

// Remembers each run's seconds per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
                seconds[m_prefix + run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void set_prefix(std::string prefix) { m_prefix = std::move(prefix); }
    // Seconds per iteration of the first run whose name starts with `name`.
    double time_of(const std::string& name) const {
        for (const auto& [run, value] : seconds)
            if (run.rfind(name, 0) == 0) return value;
        return 0.0;
    }
    std::map<std::string, double> seconds;

private:
    std::string m_prefix;
};

void print_ratio(const RatioReporter& r, const char* label, const std::string& ours, const std::string& theirs) {
    const double a = r.time_of(ours);
    const double b = r.time_of(theirs);
    if (a > 0 && b > 0) std::printf("  %-58s %.3f\n", label, b / a);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> groups;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--group=", 0) != 0) {
            std::fprintf(stderr, "unknown argument %s (use --group=verify|small|stage and --benchmark_* flags)\n", argv[i]);
            return 1;
        }
        groups.push_back(arg.substr(8));
    }
    const auto wanted = [&](const std::string& g) {
        return groups.empty() || std::find(groups.begin(), groups.end(), g) != groups.end();
    };
    register_all();
    // A --benchmark_filter narrows each group further.
    const std::string filter = benchmark::GetBenchmarkFilter();
    const auto filter_for = [&](const std::string& group) {
        return "^" + group + "/" + (filter.empty() || filter == "." || filter == "all" ? "" : ".*" + filter);
    };
    RatioReporter reporter;
    const size_t files = files_from_env();

    if (wanted("verify")) {
        for (const auto& [label, count] : {std::pair<std::string, size_t>{"many", files}, {"one", 1}}) {
            g_verify = std::make_unique<VerifyFixture>(shape_from_env(count));
            std::printf("verify/%s: %zu files, %llu bytes\n", label.c_str(), g_verify->manifest.files.size(),
                        static_cast<unsigned long long>(bench::release_bytes(g_verify->manifest)));
            std::fflush(stdout);
            reporter.set_prefix(label + ":");
            benchmark::RunSpecifiedBenchmarks(&reporter, filter_for("verify"));
            g_verify.reset();
        }
    }
    if (wanted("small")) {
        g_verify = std::make_unique<VerifyFixture>(
            bench::ReleaseShape{static_cast<size_t>(bench::env_size("KBO_BENCH_SMALL_FILES", k_default_small_files)),
                                bench::env_size("KBO_BENCH_SMALL_BYTES", k_default_small_bytes)});
        std::printf("small: %zu files, %llu bytes\n", g_verify->manifest.files.size(),
                    static_cast<unsigned long long>(bench::release_bytes(g_verify->manifest)));
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&reporter, filter_for("small"));
        g_verify.reset();
    }
    if (wanted("stage")) {
        g_stage = std::make_unique<StageFixture>(shape_from_env(files));
        std::printf("stage: %zu files, %llu bytes\n", g_stage->second.manifest.files.size(),
                    static_cast<unsigned long long>(bench::release_bytes(g_stage->second.manifest)));
        std::fflush(stdout);
        reporter.set_prefix("");
        benchmark::RunSpecifiedBenchmarks(&reporter, filter_for("stage"));
        g_stage.reset();
    }

    if (!wanted("verify") && !wanted("stage")) {
        benchmark::Shutdown();
        return 0;
    }
    std::printf("\nThroughput ratios (ours / theirs, same run):\n");
    for (const char* label : {"many", "one"}) {
        const std::string p = std::string(label) + ":verify/";
        const double a = reporter.time_of(p + "BM_Sha256sum");
        const double b = reporter.time_of(p + "BM_OpenSslDgst");
        const std::string faster = (a > 0 && (b == 0 || a < b)) ? "BM_Sha256sum" : "BM_OpenSslDgst";
        print_ratio(reporter, (std::string("verify_version (") + label + ") / sha256sum").c_str(), p + "BM_VerifyVersion",
                    p + "BM_Sha256sum");
        print_ratio(reporter, (std::string("verify_version (") + label + ") / openssl dgst").c_str(),
                    p + "BM_VerifyVersion", p + "BM_OpenSslDgst");
        print_ratio(reporter, (std::string("verify_version (") + label + ") / the faster tool").c_str(),
                    p + "BM_VerifyVersion", p + faster);
    }
    print_ratio(reporter, "stage_version / curl + sha256sum -c", "stage/BM_StageFromFeed", "stage/BM_CurlPlusSha256sum");
    print_ratio(reporter, "stage_version / curl + openssl dgst", "stage/BM_StageFromFeed", "stage/BM_CurlPlusOpenSslDgst");
    print_ratio(reporter, "stage_version from nginx / curl + openssl dgst from nginx", "stage/BM_StageFromNginx",
                "stage/BM_CurlFromNginxPlusOpenSslDgst");
    print_ratio(reporter, "stage_version reusing the active copy / cp + sha256sum -c", "stage/BM_StageReusingActive",
                "stage/BM_CopyPlusSha256sum");
    print_ratio(reporter, "stage_version reusing the active copy / from the feed", "stage/BM_StageReusingActive",
                "stage/BM_StageFromFeed");
    benchmark::Shutdown();
    return 0;
}
