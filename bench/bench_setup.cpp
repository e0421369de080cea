// Lays out an installation with a generated release for the whole-process benchmarks
// (bench/process_bench.sh):
//
//   kbo_bench_setup <dir> <files> <bytes> [update|fresh]
//
// makes <dir>/inst (install.json with the local feed "feed", state.json, the built
// launcher, release 1 installed and active) and <dir>/feed. Without a mode the feed
// offers release 1 again (an up-to-date feed); with "update", release 2 of the same
// shape with entirely new game data, which an update run stages; with "fresh", no
// version is installed yet and the feed offers release 1, which the first run stages
// (a fresh installation). The release's executables are the built launcher and the fake
// game client, which confirms its start at once.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/bench_release.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace kbo;
    const std::string mode = argc == 5 ? argv[4] : "";
    const bool update = mode == "update";
    const bool fresh = mode == "fresh";
    if (argc != 4 && !update && !fresh) {
        std::fprintf(stderr, "usage: %s <dir> <files> <bytes> [update|fresh]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const bench::ReleaseShape shape{static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)),
                                    std::strtoull(argv[3], nullptr, 10)};
    const bench::BenchFeed feed(dir / "feed");
    const bench::BenchRelease first = feed.make_release(1, shape, 1);
    if (fresh) {
        bench::write_installation(dir / "inst", first.id, R"({"local": "feed"})", std::nullopt);
        feed.publish(first);
        std::printf("%s\n", (dir / "inst" / "KeltoBrimleOskavane.exe").c_str());
        return 0;
    }
    const Installed active = bench::install_copy(dir / "inst", feed, first, "0123456789abcdef0123456789abcdef");
    bench::write_installation(dir / "inst", first.id, R"({"local": "feed"})", active);
    if (update) {
        // The objects of release 1 are no longer needed on the feed.
        for (const Entry& e : first.manifest.files) fs::remove(feed.object_path(e));
        feed.publish(feed.make_release(2, shape, 2));
    } else {
        feed.publish(first);
    }
    std::printf("%s\n", (dir / "inst" / "KeltoBrimleOskavane.exe").c_str());
    return 0;
}
