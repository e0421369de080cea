// Throughput of file verification against OpenSSL's SHA-256 of the same bytes, and
// the cost of validating manifests from 1,024 entries up to the largest allowed size,
// with its order of growth (expected: linear).
//
// KBO_BENCH_FILE_BYTES sets the size of the test file (default 1 GiB); it is written
// once into a fresh folder under the system's temporary folder and removed at the end.
// After the runs the throughput of verify_file relative to the plain hash is printed,
// and that of the cutting pass of a chunk index (content-defined chunks, each hashed)
// relative to both.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "common/text.h"
#include "files/hashing.h"
#include "files/safe_files.h"
#include "manifest/chunks.h"
#include "manifest/manifest.h"
#include "manifest/package_path.h"
#include "manifest/release.h"
#include "manifest/signature.h"
#include "platform/sha256.h"
#include "testing/release_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t k_default_file_bytes = uint64_t{1} << 30;

uint64_t file_bytes() {
    const char* v = std::getenv("KBO_BENCH_FILE_BYTES");
    if (v == nullptr || *v == '\0') return k_default_file_bytes;
    return std::strtoull(v, nullptr, 10);
}

// The test file and its entry.
struct BigFile {
    fs::path dir;
    fs::path path;
    kbo::OwnedEntry entry;

    BigFile() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("kbo-bench-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directory(dir);
        path = dir / "big.bin";
        const uint64_t size = file_bytes();
        std::ofstream out(path, std::ios::binary);
        std::mt19937_64 gen(42);
        std::vector<uint64_t> block(kbo::k_hash_chunk_bytes / sizeof(uint64_t));
        kbo::platform::Sha256 hash;
        for (uint64_t written = 0; written < size;) {
            for (auto& w : block) w = gen();
            const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kbo::k_hash_chunk_bytes, size - written));
            out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
            hash.update(std::span(bytes, n));
            written += n;
        }
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::abort();
        }
        entry = kbo::OwnedEntry{"assets/big.bin", size, kbo::hex_lower(hash.finish())};
    }
    ~BigFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::unique_ptr<BigFile> g_file;

void BM_VerifyFile(benchmark::State& state) {
    for (auto _ : state) {
        const kbo::Status r = kbo::verify_file(g_file->path, g_file->entry);
        if (!r.ok()) {
            state.SkipWithError(r.error().render().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file->entry.size));
}

// The same bytes read the same way, hashed by OpenSSL's EVP SHA-256 directly.
void BM_OpenSslSha256(benchmark::State& state) {
    std::vector<char> buffer(kbo::k_hash_chunk_bytes);
    for (auto _ : state) {
        std::ifstream in(g_file->path, std::ios::binary);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, digest, &len);
        EVP_MD_CTX_free(ctx);
        if (kbo::hex_lower(std::span(digest, len)) != g_file->entry.sha256) {
            state.SkipWithError("digest differs");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file->entry.size));
}

// The cutting pass of a chunk index over the same file, in the 1 MiB reads in which the
// launcher cuts a local file: every byte goes through the rolling hash and the SHA-256
// of its chunk.
void BM_ChunkCutFile(benchmark::State& state) {
    std::vector<unsigned char> buffer(1024 * 1024);
    size_t chunks = 0;
    for (auto _ : state) {
        auto file = kbo::open_checked(g_file->path);
        if (!file.ok()) {
            state.SkipWithError(file.error().render().c_str());
            break;
        }
        kbo::ChunkCutter cutter;
        std::vector<kbo::Chunk> out;
        uint64_t total = 0;
        for (;;) {
            auto n = file->read(buffer);
            if (!n.ok() || *n == 0) break;
            cutter.update(std::span(buffer.data(), *n), out);
            total += *n;
        }
        cutter.finish(out);
        if (total != g_file->entry.size) {
            state.SkipWithError("short read");
            break;
        }
        chunks = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file->entry.size));
}

// OpenSSL's SHA-256 over one in-memory chunk, as many bytes as the file: the hash alone.
void BM_OpenSslSha256InMemory(benchmark::State& state) {
    std::vector<unsigned char> chunk(kbo::k_hash_chunk_bytes, 0x5a);
    const uint64_t size = g_file->entry.size;
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (uint64_t done = 0; done < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
            EVP_DigestUpdate(ctx, chunk.data(), n);
            done += n;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, digest, &len);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A valid manifest of `entries` entries in nested folders, each with its own digest.
kbo::Manifest manifest_of(size_t entries) {
    kbo::Manifest m;
    m.format = kbo::k_manifest_format;
    m.channel = "stable";
    m.version = 1;
    m.issued_at = 1'700'000'000;
    m.expires_at = m.issued_at + 86'400;
    for (std::string_view exe : kbo::k_release_executables) m.files.push_back(kbo::OwnedEntry{std::string(exe), 1000, std::string(64, 'e')});
    for (size_t i = m.files.size(); i < entries; ++i) {
        std::string digest = kbo::hex_lower(std::span(reinterpret_cast<const unsigned char*>(&i), sizeof(i)));
        digest.resize(64, '0');
        m.files.push_back(kbo::OwnedEntry{"assets/area" + std::to_string(i % 64) + "/set" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin",
                           4096, std::move(digest)});
    }
    return m;
}

// The structural rules alone, on manifests of growing size up to the largest allowed.
void BM_ValidateManifest(benchmark::State& state) {
    const kbo::Manifest m = manifest_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const kbo::Status r = kbo::validate_manifest(m, "stable");
        if (!r.ok()) {
            state.SkipWithError(r.error().render().c_str());
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.files.size()));
}

// The whole way in of a fetched manifest: signature over the text, strict parse,
// validation and the release identity.
void BM_VerifyManifestText(benchmark::State& state) {
    const kbo::testing::SignedManifest text =
        kbo::testing::sign_manifest(manifest_of(static_cast<size_t>(state.range(0))));
    const auto key = kbo::VerifyingKey::from_bytes(kbo::testing::release_key().public_key());
    if (!key.ok()) {
        state.SkipWithError(key.error().render().c_str());
        return;
    }
    for (auto _ : state) {
        auto r = kbo::verify_manifest(text.bytes, text.signature, *key, "stable");
        if (!r.ok()) {
            state.SkipWithError(r.error().render().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.bytes.size()));
}

BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ChunkCutFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ValidateManifest)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(1024, kbo::k_max_manifest_entries)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_VerifyManifestText)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(1024, kbo::k_max_manifest_entries)
    ->Complexity(benchmark::oN);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_file = std::make_unique<BigFile>();
    kbo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto rate = [&](const char* name) {
        for (const auto& [run, value] : reporter.rates)
            if (run.rfind(name, 0) == 0) return value;
        return 0.0;
    };
    const double verify = rate("BM_VerifyFile");
    const double plain = rate("BM_OpenSslSha256/");
    const double in_memory = rate("BM_OpenSslSha256InMemory");
    if (verify > 0 && plain > 0) std::printf("verify_file / OpenSSL SHA-256 of the same file: %.3f\n", verify / plain);
    if (verify > 0 && in_memory > 0) std::printf("verify_file / OpenSSL SHA-256 in memory:       %.3f\n", verify / in_memory);
    const double cut = rate("BM_ChunkCutFile");
    if (cut > 0 && verify > 0) std::printf("chunk cutting pass / verify_file:              %.3f (goal >= 0.8)\n", cut / verify);
    if (cut > 0 && plain > 0) std::printf("chunk cutting pass / OpenSSL SHA-256 of the same file: %.3f\n", cut / plain);
    g_file.reset();
    benchmark::Shutdown();
    return 0;
}
