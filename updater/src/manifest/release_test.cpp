#include "manifest/release.h"

#include <limits>

#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

// IsOk() when `expected` is empty, FailsWith(expected) otherwise.
::testing::Matcher<const Status&> outcome(std::string_view expected) {
    if (expected.empty()) return IsOk();
    return FailsWith(std::string(expected));
}

constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();

TEST(Sha256Hex, KnownAnswers) {
    // FIPS 180-4 examples.
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::string nul("a\0b", 3);
    EXPECT_NE(sha256_hex(nul), sha256_hex(std::string_view("a")));
}

TEST(ReleaseId, WellFormed) {
    const std::string digest(64, 'c');
    struct Case {
        ReleaseId id;
        bool well_formed;
    };
    const Case cases[] = {
        {{1, digest}, true},
        {{k_max, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}, true},
        {{0, digest}, false},
        {{1, std::string(64, 'C')}, false},
        {{1, std::string(63, 'c')}, false},
        {{1, std::string(65, 'c')}, false},
        {{1, std::string(63, 'c') + "g"}, false},
        {{1, ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.is_well_formed(), c.well_formed) << c.id.version << " " << c.id.sha256;
        EXPECT_THAT(check_release_id(c.id), outcome(c.well_formed ? "" : k_release_id_invalid));
    }
}

TEST(CheckTimeWindow, Boundaries) {
    struct Case {
        std::string name;
        uint64_t issued_at, expires_at, now;
        std::string_view expected;  // empty: accepted
    };
    const uint64_t issued = 1'700'000'000;
    const uint64_t expires = issued + 86'400;
    const Case cases[] = {
        {"300 s early", issued, expires, issued - 300, ""},
        {"301 s early", issued, expires, issued - 301, k_manifest_from_future},
        {"at issue", issued, expires, issued, ""},
        {"last second", issued, expires, expires - 1, ""},
        {"at expiry", issued, expires, expires, k_update_expired},
        {"after expiry", issued, expires, expires + 1, k_update_expired},
        {"clock at 0", 300, 1000, 0, ""},
        {"clock at 0, issued 301", 301, 1000, 0, k_manifest_from_future},
        // now + 300 would wrap to 99 and make every manifest look like the future.
        {"limit saturates", k_max - 1, k_max, k_max - 200, ""},
        {"limit saturates, expired", k_max, k_max, k_max, k_update_expired},
        {"future decides before expiry", issued, issued, issued - 301, k_manifest_from_future},
    };
    for (const auto& c : cases) {
        Manifest m = testing::sample_manifest();
        m.issued_at = c.issued_at;
        m.expires_at = c.expires_at;
        EXPECT_THAT(check_time_window(m, c.now), outcome(c.expected)) << c.name;
    }
}

TEST(CheckNotOlder, BothWays) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    struct Case {
        ReleaseId floor, candidate;
        std::string expected;  // empty: accepted
    };
    const Case cases[] = {
        {{5, a}, {4, a}, "Ältere Version abgewiesen (4 < 5)."},
        {{5, a}, {4, b}, "Ältere Version abgewiesen (4 < 5)."},
        {{k_max, a}, {1, a}, "Ältere Version abgewiesen (1 < 18446744073709551615)."},
        {{5, a}, {6, a}, ""},
        {{5, a}, {6, b}, ""},
        {{5, a}, {5, a}, ""},
        {{7, a}, {7, b}, std::string(k_manifest_differs_for_version)},
        {{7, b}, {7, a}, std::string(k_manifest_differs_for_version)},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(check_not_older(c.floor, c.candidate), outcome(c.expected))
            << c.floor.version << " -> " << c.candidate.version;
    }
}

}  // namespace
}  // namespace kbo
