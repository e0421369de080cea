#include "files/hashing.h"

#include <cctype>
#include <deque>
#include <optional>

#include "common/text.h"
#include "files/byte_source.h"
#include "testing/testing.h"

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string p(const fs::path& path) { return path.string(); }

// What a file must hold, with the texts ExpectedContent views kept alive here.
struct Expected {
    std::string name;
    uint64_t size = 0;
    std::string sha256;

    operator ExpectedContent() const { return {name, size, sha256}; }
};

std::string sha256_of(std::string_view content) {
    platform::Sha256 hash;
    hash.update(std::span(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
    return hex_lower(hash.finish());
}

Expected entry_for(std::string_view content, std::string name = "assets/data.bin") {
    return Expected{std::move(name), content.size(), sha256_of(content)};
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Content that spans several chunks and ends in a partial one.
std::string multi_chunk_content() {
    std::string s(3 * k_hash_chunk_bytes + 5, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

TEST(VerifyFile, ComparesSizeThenDigest) {
    const std::string big = multi_chunk_content();
    std::string big_flipped = big;
    big_flipped.back() ^= 1;
    std::string big_first_flipped = big;
    big_first_flipped.front() ^= 1;

    struct Case {
        std::string name;
        std::string on_disk;
        Expected entry;
        std::string expected;  // empty: verified
    };
    const Case cases[] = {
        {"empty file", "", entry_for(""), ""},
        {"small file", "content", entry_for("content"), ""},
        {"several chunks", big, entry_for(big), ""},
        {"one byte longer", "content!", entry_for("content"), "Dateigröße falsch: assets/data.bin"},
        {"one byte shorter", "conten", entry_for("content"), "Dateigröße falsch: assets/data.bin"},
        {"same size, other content", "CONTENT", entry_for("content"), "Prüfsumme oder Größe falsch: assets/data.bin"},
        {"last chunk differs", big_flipped, entry_for(big), "Prüfsumme oder Größe falsch: assets/data.bin"},
        {"first chunk differs", big_first_flipped, entry_for(big), "Prüfsumme oder Größe falsch: assets/data.bin"},
        {"upper-case digest never matches", "content",
         Expected{"brimle-server.exe", 7, upper(sha256_of("content"))},
         "Prüfsumme oder Größe falsch: brimle-server.exe"},
    };
    for (const auto& c : cases) {
        TempDir t;
        write_file(t / "file", c.on_disk);
        const Status r = verify_file(t / "file", c.entry);
        if (c.expected.empty()) {
            EXPECT_THAT(r, IsOk()) << c.name;
        } else {
            EXPECT_THAT(r, FailsWith(c.expected)) << c.name;
        }
    }
}

TEST(VerifyFile, RefusesWhatIsNoRegularFile) {
    TempDir t;
    write_file(t / "real", "content");
    fs::create_directory(t / "dir");
    const Expected e = entry_for("content");
    EXPECT_THAT(verify_file(t / "real", e), IsOk());
    EXPECT_THAT(verify_file(t / "dir", e), FailsWith("Unsichere Datei: " + p(t / "dir")));
    EXPECT_THAT(verify_file(t / "none", e), FailsStartingWith("Datei fehlt: " + p(t / "none") + ": "));
    KBO_LINK_OR_SKIP(t / "real", t / "link", testing::LinkTo::File);
    EXPECT_THAT(verify_file(t / "link", e), FailsWith("Unsichere Datei: " + p(t / "link")));
}

// A file that yields more bytes than its metadata stated when it was opened, as one
// that grows while read does: Linux's /proc files report size 0 and still have content.
TEST(VerifyFile, RefusesAFileThatGrowsWhileRead) {
    const fs::path growing = "/proc/self/status";
    if (!fs::exists(growing)) GTEST_SKIP() << "no " << growing;
    EXPECT_THAT(verify_file(growing, entry_for("")), FailsWith(std::string(k_file_too_large)));
}

// Hands out the body in the given pieces (each at most one read), then an error or the end.
class ScriptedSource final : public ByteSource {
public:
    ScriptedSource(std::deque<std::string> pieces, std::optional<std::string> error = std::nullopt)
        : m_pieces(std::move(pieces)), m_error(std::move(error)) {}

    Result<size_t> read(std::span<unsigned char> buffer) override {
        while (!m_pieces.empty() && m_pieces.front().empty()) m_pieces.pop_front();
        if (m_pieces.empty()) {
            if (m_error) return Error::msg(*m_error);
            return size_t{0};
        }
        std::string& front = m_pieces.front();
        const size_t n = std::min(buffer.size(), front.size());
        std::copy(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n), buffer.begin());
        front.erase(0, n);
        return n;
    }

private:
    std::deque<std::string> m_pieces;
    std::optional<std::string> m_error;
};

TEST(StreamVerified, WritesAtMostTheEntrysSize) {
    const std::string body = multi_chunk_content();
    const Expected e = entry_for(body);
    const std::string too_large(k_file_too_large);
    const std::string mismatch = "Prüfsumme oder Größe falsch: assets/data.bin";
    struct Case {
        std::string name;
        std::deque<std::string> pieces;
        std::string expected;         // empty: verified
        std::string expected_target;  // what the target holds afterwards
    };
    const Case cases[] = {
        {"whole body", {body}, "", body},
        {"body in odd pieces", {body.substr(0, 7), body.substr(7, 200'000), body.substr(200'007)}, "", body},
        // The extra byte arrives alone: everything before it is already written.
        {"one byte longer, extra byte alone", {body, "x"}, too_large, body},
        // The extra byte arrives with the last bytes of the body: that whole chunk is refused.
        {"one byte longer, in the last chunk", {body.substr(0, 3 * k_hash_chunk_bytes), body.substr(3 * k_hash_chunk_bytes) + "x"},
         too_large, body.substr(0, 3 * k_hash_chunk_bytes)},
        {"one byte shorter", {body.substr(0, body.size() - 1)}, mismatch, body.substr(0, body.size() - 1)},
        {"nothing", {}, mismatch, ""},
        {"same size, other content", {std::string(body.size(), 'z')}, mismatch, std::string(body.size(), 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        auto target = platform::create_new(t / "target");
        ASSERT_THAT(target, IsOk());
        ScriptedSource source(c.pieces);
        const Status r = stream_verified(source, *target, e);
        if (c.expected.empty()) {
            EXPECT_THAT(r, IsOk());
        } else {
            EXPECT_THAT(r, FailsWith(c.expected));
        }
        ASSERT_THAT(target->close(), IsOk());
        const std::string written = testing::read_file(t / "target");
        EXPECT_LE(written.size(), e.size);
        EXPECT_TRUE(written == c.expected_target) << "target holds " << written.size() << " bytes";
    }
}

TEST(StreamVerified, EmptyBody) {
    TempDir t;
    auto target = platform::create_new(t / "target");
    ASSERT_THAT(target, IsOk());
    ScriptedSource source({});
    EXPECT_THAT(stream_verified(source, *target, entry_for("")), IsOk());
    ScriptedSource one_byte({"x"});
    EXPECT_THAT(stream_verified(one_byte, *target, entry_for("")), FailsWith(std::string(k_file_too_large)));
    EXPECT_EQ(target->size().value(), 0u);
}

TEST(StreamVerified, PassesReadAndWriteErrorsUnchanged) {
    TempDir t;
    const std::string body = "some body";
    {
        // A cut body keeps every byte that arrived before the cut, also those that were
        // waiting to fill a chunk.
        auto target = platform::create_new(t / "target");
        ASSERT_THAT(target, IsOk());
        ScriptedSource source({"so", "me "}, "connection reset");
        EXPECT_THAT(stream_verified(source, *target, entry_for(body)), FailsWith("connection reset"));
        EXPECT_EQ(testing::read_file(t / "target"), "some ");
    }
    {
        write_file(t / "read-only", "");
        auto target = platform::open_read_nofollow(t / "read-only");
        ASSERT_THAT(target, IsOk());
        ScriptedSource source({body});
        const Status r = stream_verified(source, *target, entry_for(body));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().os_code().has_value()) << r.error().render();
    }
}

TEST(StreamVerified, FromLocalFile) {
    TempDir t;
    const std::string body = multi_chunk_content();
    write_file(t / "copy", body);
    auto file = platform::open_read_nofollow(t / "copy");
    ASSERT_THAT(file, IsOk());
    FileSource source(std::move(*file));
    auto target = platform::create_new(t / "target");
    ASSERT_THAT(target, IsOk());
    EXPECT_THAT(stream_verified(source, *target, entry_for(body)), IsOk());
    ASSERT_THAT(target->close(), IsOk());
    EXPECT_TRUE(testing::read_file(t / "target") == body);
}

}  // namespace
}  // namespace kbo
