// Throughput of an object download as the update run does it (fetch_object, then
// stream_verified) from the local update server over loopback, against the curl
// command line fetching the same object from the same server in the same run.
//
// KBO_BENCH_OBJECT_BYTES sets the object's size (default 1 GiB); the object is written
// once into a fresh project folder under the system's temporary folder and removed at
// the end. stream_verified writes to /dev/null, as curl does, so both sides move and
// discard the same bytes; a second run of ours writes a real staging file. After the
// runs the throughput of ours relative to curl's is printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "files/hashing.h"
#include "platform/fs.h"
#include "testing/bench_release.h"
#include "transport/feed_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t k_default_object_bytes = uint64_t{1} << 30;

using kbo::bench::die;

// A project with an installation folder and a feed folder holding one large object.
struct Project {
    fs::path dir;
    kbo::OwnedEntry entry;

    Project() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("kbo-bench-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir / "dist");
        fs::create_directories(dir / "feed" / "objects");
        entry = kbo::bench::write_object(dir / "feed" / "objects", "assets/big.bin",
                                         kbo::bench::env_size("KBO_BENCH_OBJECT_BYTES", k_default_object_bytes), 7);
    }
    ~Project() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    kbo::FeedTransport open() const {
        auto transport = kbo::open_feed(dir / "dist", kbo::FeedLocal{"feed"});
        if (!transport.ok()) die(transport.error().render());
        return std::move(transport).value();
    }
};

std::unique_ptr<Project> g_project;

enum class Target { DevNull, StagingFile };

void download(benchmark::State& state, Target where) {
    for (auto _ : state) {
        state.PauseTiming();
        kbo::FeedTransport transport = g_project->open();
        const fs::path staged = g_project->dir / "staged.bin";
        auto target = where == Target::DevNull ? kbo::platform::open_or_create_rw("/dev/null")
                                               : kbo::platform::create_new(staged);
        if (!target.ok()) die(target.error().render());
        state.ResumeTiming();

        auto body = kbo::fetch_object(transport, g_project->entry);
        kbo::Status verified = body.ok() ? kbo::stream_verified(*body, *target, g_project->entry) : body.error();

        state.PauseTiming();
        target = kbo::platform::File();
        std::error_code ec;
        fs::remove(staged, ec);
        if (!verified.ok()) {
            state.SkipWithError(verified.error().render().c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_project->entry.size));
}

void BM_FetchObjectStreamVerified(benchmark::State& state) { download(state, Target::DevNull); }

// The transport alone: the body read in stream_verified's chunk size and dropped.
void BM_FetchObjectOnly(benchmark::State& state) {
    std::vector<unsigned char> buffer(kbo::k_hash_chunk_bytes);
    for (auto _ : state) {
        state.PauseTiming();
        kbo::FeedTransport transport = g_project->open();
        state.ResumeTiming();
        auto body = kbo::fetch_object(transport, g_project->entry);
        uint64_t total = 0;
        while (body.ok()) {
            auto n = body->read(buffer);
            if (!n.ok() || *n == 0) break;
            total += *n;
        }
        if (total != g_project->entry.size) {
            state.SkipWithError("short body");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_project->entry.size));
}
void BM_FetchObjectStreamVerifiedToFile(benchmark::State& state) { download(state, Target::StagingFile); }

// The same object from the same kind of server by the curl command line.
void BM_CurlToDevNull(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        kbo::FeedTransport transport = g_project->open();
        const std::string url = transport.base().href() + "objects/" + g_project->entry.sha256;
        const std::string command = "curl --silent --fail --noproxy '*' -o /dev/null '" + url + "'";
        state.ResumeTiming();
        const int rc = std::system(command.c_str());
        if (rc != 0) {
            state.SkipWithError(("curl failed: " + std::to_string(rc)).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_project->entry.size));
}

BENCHMARK(BM_FetchObjectStreamVerified)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_FetchObjectOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_FetchObjectStreamVerifiedToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_project = std::make_unique<Project>();
    kbo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto rate = [&](const std::string& name) {
        for (const auto& [run, value] : reporter.rates)
            if (run == name || run.rfind(name + "/", 0) == 0) return value;
        return 0.0;
    };
    const double ours = rate("BM_FetchObjectStreamVerified");
    const double to_file = rate("BM_FetchObjectStreamVerifiedToFile");
    const double curl = rate("BM_CurlToDevNull");
    const double only = rate("BM_FetchObjectOnly");
    if (only > 0 && curl > 0) std::printf("fetch_object alone / curl -o /dev/null:                     %.3f\n", only / curl);
    if (ours > 0 && curl > 0) std::printf("fetch_object + stream_verified / curl -o /dev/null:          %.3f\n", ours / curl);
    if (to_file > 0 && curl > 0) std::printf("fetch_object + stream_verified to a file / curl -o /dev/null: %.3f\n", to_file / curl);
    g_project.reset();
    benchmark::Shutdown();
    return 0;
}
