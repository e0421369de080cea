/*
 * Builds synthetic releases on disk as a feed folder: objects named by their SHA-256, signatures
 * named by the manifest's hash, and one manifest.json. A release starts in make_release, which
 * stores the objects and lists them in a manifest; change_one_file and with_file derive another
 * from it by replacing one entry, and all three end in sign. The feed's manifest.json changes only
 * in publish. install_copy then fills a version folder from the stored objects, and
 * write_installation writes the settings, state and launcher around it. Failures that are checked
 * here end the process through die.
 */
#include "testing/bench_release.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/text.h"
#include "install/state.h"
#include "manifest/package_path.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "testing/install_fixture.h"
#include "testing/release_fixture.h"

namespace kbo::bench {

namespace {

// Must stay a multiple of 8: write_object fills a block as whole 64-bit words, 131072 of them.
constexpr size_t k_block_bytes = 1 << 20;
constexpr std::string_view k_server_stub = "#!/bin/sh\nexit 0\n";

// splitmix64: fast, and distinct seeds give unrelated streams, so every file differs.
struct Generator {
    // The only input to the output, so the same seed always replays the same bytes.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check after it also catches a write that fails only at
    // the end, such as on a full disk.
    out.close();
    if (!out) die("cannot write " + path.string());
}

// Game-data paths spread over folders of 100 files, as a game's data would be.
std::string asset_path(size_t index) {
    // The widths are minimums: index 12345 gives assets/set123/file12345.bin, and even a 20-digit
    // index needs 57 characters, which fits.
    char name[64];
    std::snprintf(name, sizeof name, "assets/set%03zu/file%05zu.bin", index / 100, index);
    return name;
}

}  // namespace

// Never returns, so callers use it as a guard and go on to use the checked value. abort runs no
// destructors; temporary folders held by the caller stay behind.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

uint64_t env_size(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const uint64_t value = std::strtoull(v, &end, 10);
    // The whole value must be digits to its end: "64M" stops at the M and dies instead of counting
    // as 64.
    if (*end != '\0') die(std::string(name) + " is not a number: " + v);
    return value;
}

fs::path built_launcher() { return KBO_BENCH_LAUNCHER; }
fs::path built_fake_game() { return KBO_BENCH_FAKE_GAME; }

// Counts every entry, executables included, so the sum exceeds the bytes asked for in
// ReleaseShape. Entries with equal content count each time although they share one object.
uint64_t release_bytes(const Manifest& manifest) {
    uint64_t total = 0;
    for (const Entry& e : manifest.files) total += e.size;
    return total;
}

BenchFeed::BenchFeed(fs::path folder) : m_folder(std::move(folder)) {
    // write_object opens its partial file here without creating the folder, so it has to exist
    // first.
    fs::create_directories(m_folder / "objects");
    fs::create_directories(m_folder / "signatures");
}

fs::path BenchFeed::object_path(const Entry& entry) const { return m_folder / "objects" / entry.sha256; }

// The object's name is its hash, known only after the last byte, so the data goes to .partial and
// is renamed at the end. That name is shared within the folder: calls on one folder must run one
// after another. Size 0 skips the loop and stores an empty object.
OwnedEntry write_object(const fs::path& objects_dir, std::string path, uint64_t size, uint64_t seed) {
    const fs::path partial = objects_dir / ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    Generator gen{seed};
    std::vector<uint64_t> block(k_block_bytes / sizeof(uint64_t));
    platform::Sha256 hash;
    for (uint64_t written = 0; written < size;) {
        for (auto& word : block) word = gen.next();
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        // Cuts the last block: 2.5 MiB is written as 1, 1 and 0.5 MiB, though a full block is
        // generated each time.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(k_block_bytes, size - written));
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        hash.update(std::span(bytes, n));
        written += n;
    }
    out.close();
    if (!out) die("cannot write " + partial.string());
    OwnedEntry entry{std::move(path), size, hex_lower(hash.finish())};
    fs::rename(partial, objects_dir / entry.sha256);
    return entry;
}

OwnedEntry BenchFeed::write_object(std::string path, uint64_t size, uint64_t seed) const {
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function.
    return bench::write_object(m_folder / "objects", std::move(path), size, seed);
}

OwnedEntry BenchFeed::copy_in(std::string path, const fs::path& source) const {
    const std::string bytes = read_whole(source);
    OwnedEntry entry{std::move(path), bytes.size(), sha256_hex(bytes)};
    write_whole(object_path(entry), bytes);
    return entry;
}

BenchRelease BenchFeed::sign(Manifest manifest) const {
    const testing::SignedManifest signed_manifest = testing::sign_manifest(manifest);
    BenchRelease release;
    // The id hashes the signed bytes themselves, so any change to the manifest, even of the
    // version alone, gives another id.
    release.id = ReleaseId{manifest.version, sha256_hex(signed_manifest.bytes)};
    release.manifest = std::move(manifest);
    release.manifest_bytes = signed_manifest.bytes;
    release.signature = signed_manifest.signature;
    if (Status valid = validate_manifest(release.manifest, testing::k_test_channel); !valid.ok())
        die("generated manifest is invalid: " + valid.error().render());
    return release;
}

BenchRelease BenchFeed::make_release(uint64_t version, ReleaseShape shape, uint64_t seed) const {
    const auto now = platform::unix_time_seconds();
    if (!now.ok()) die(now.error().render());
    Manifest m;
    m.format = k_manifest_format;
    m.channel = std::string(testing::k_test_channel);
    m.version = version;
    m.issued_at = *now - 60;
    m.expires_at = *now + 30 * 86'400;
    // The executables come first and must match k_release_executables in number, because
    // change_one_file and with_file skip that many entries to reach the game data.
    m.files.push_back(copy_in(std::string(k_launcher_exe), built_launcher()));
    m.files.push_back(copy_in(std::string(k_client_exe), built_fake_game()));
    const OwnedEntry stub{std::string(k_server_exe), k_server_stub.size(), sha256_hex(k_server_stub)};
    write_whole(object_path(stub), k_server_stub);
    m.files.push_back(stub);
    const uint64_t each = shape.files == 0 ? 0 : shape.bytes / shape.files;
    for (size_t i = 0; i < shape.files; ++i) {
        // The last file takes the remainder: 10 bytes over 3 files gives 3, 3 and 4.
        const uint64_t size = i + 1 == shape.files ? shape.bytes - each * (shape.files - 1) : each;
        // Seeds of neighbouring releases stay apart: seed 1 covers 1000003 onwards, seed 2 starts
        // at 2000006.
        m.files.push_back(write_object(asset_path(i), size, seed * 1'000'003 + i));
    }
    return sign(std::move(m));
}

// Index counts game-data files from 0. Path and size stay, only the content follows the seed;
// times are inherited from the base.
BenchRelease BenchFeed::change_one_file(const BenchRelease& base, uint64_t version, size_t index,
                                        uint64_t seed) const {
    Manifest m = base.manifest;
    m.version = version;
    const size_t at = k_release_executables.size() + index;
    if (at >= m.files.size()) die("no game-data file " + std::to_string(index));
    const OwnedEntry changed = write_object(std::string(m.files[at].path), m.files[at].size, seed);
    ManifestFiles files;
    // Keeps the order, so an index means the same file in releases derived from this one.
    for (size_t i = 0; i < m.files.size(); ++i) files.push_back(i == at ? Entry(changed) : m.files[i]);
    m.files = std::move(files);
    return sign(std::move(m));
}

BenchRelease BenchFeed::with_file(const BenchRelease& base, uint64_t version, size_t index,
                                  const fs::path& source) const {
    Manifest m = base.manifest;
    m.version = version;
    const size_t at = k_release_executables.size() + index;
    if (at >= m.files.size()) die("no game-data file " + std::to_string(index));
    const fs::path partial = m_folder / "objects" / ".partial";
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    std::vector<char> block(k_block_bytes);
    platform::Sha256 hash;
    uint64_t size = 0;
    // A short last read fails but still delivers bytes, hence the gcount test: 2.5 MiB takes two
    // full reads, one failed read with 0.5 MiB, and one with nothing that ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const auto n = static_cast<size_t>(in.gcount());
        out.write(block.data(), static_cast<std::streamsize>(n));
        hash.update(std::span(reinterpret_cast<const unsigned char*>(block.data()), n));
        size += n;
    }
    out.close();
    // Only a source read to its end sets eof; one that could not be opened or broke off dies here.
    if (!in.eof() || !out) die("cannot copy " + source.string());
    const OwnedEntry changed{std::string(m.files[at].path), size, hex_lower(hash.finish())};
    fs::rename(partial, object_path(changed));
    ManifestFiles files;
    for (size_t i = 0; i < m.files.size(); ++i) files.push_back(i == at ? Entry(changed) : m.files[i]);
    m.files = std::move(files);
    return sign(std::move(m));
}

void BenchFeed::publish(const BenchRelease& release) const {
    // The signature goes first, so it is already there when the new manifest appears.
    write_whole(m_folder / "signatures" / (release.id.sha256 + ".sig"), release.signature);
    write_whole(m_folder / "manifest.json", release.manifest_bytes);
}

// The release's objects must be in this feed. Files already in the folder are overwritten, but
// extra ones are not removed.
Installed install_copy(const fs::path& root, const BenchFeed& feed, const BenchRelease& release, std::string nonce) {
    const Installed copy{release.id, std::move(nonce)};
    const fs::path folder = root / "versions" / version_dir_name(copy);
    for (const Entry& entry : release.manifest.files) {
        const fs::path target = folder / entry.path;
        fs::create_directories(target.parent_path());
        fs::copy_file(feed.object_path(entry), target, fs::copy_options::overwrite_existing);
        // Objects are written as plain data without execute permission, so the copies of
        // executables get it here.
        if (is_release_executable(entry.path)) {
            fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
        }
    }
    write_whole(folder / "manifest.json", release.manifest_bytes);
    write_whole(folder / "manifest.sig", release.signature);
    return copy;
}

// Records active in the state without creating its folder; install_copy does that and returns the
// value to pass. The minimum also becomes the highest version seen.
void write_installation(const fs::path& root, const ReleaseId& minimum, std::string_view feed_json,
                        const std::optional<Installed>& active) {
    fs::create_directories(root / "versions");
    write_whole(root / k_settings_file, testing::install_json(minimum, feed_json));
    auto installation = open_installation(root);
    if (!installation.ok()) die(installation.error().render());
    State state;
    state.format = k_state_format;
    state.channel = std::string(testing::k_test_channel);
    state.highest = minimum;
    state.active = active;
    if (Status saved = save_state(*installation, state); !saved.ok()) die(saved.error().render());
    fs::copy_file(built_launcher(), root / "KeltoBrimleOskavane.exe", fs::copy_options::overwrite_existing);
}

}  // namespace kbo::bench
