/*
 * Exercises Secret through its public calls: filling the room, cutting to size, moving, trimming a
 * line end, comparing and page locking. Most cases get their object from a helper that fills the
 * buffer in place as a reader would. The checks look past the secret's size into the rest of the
 * room, because leftover bytes there are what wiping must remove.
 */
#include "secret.h"

#include <algorithm>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

// The text has to fit: it is copied into the room before set_size, so a capacity below text.size()
// would write past the buffer.
Secret holding(std::string_view text, size_t capacity) {
    auto secret = Secret::with_capacity(capacity);
    EXPECT_THAT(secret, IsOk());
    std::copy(text.begin(), text.end(), secret->room().begin());
    secret->set_size(text.size());
    return std::move(secret).value();
}

bool all_zero(std::span<const char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

TEST(Secret, HoldsWhatWasReadIntoItsRoomAndWipesTheRest) {
    auto secret = Secret::with_capacity(16);
    ASSERT_THAT(secret, IsOk());
    EXPECT_EQ(secret->room().size(), 16u);
    EXPECT_TRUE(secret->empty());
    EXPECT_TRUE(all_zero(secret->room()));
    const std::string_view read = "correct horse battery";
    // The text has 21 bytes and the room 16, so "correct horse ba" goes in. Cutting to 7 keeps
    // "correct" and must wipe the other 9.
    std::memcpy(secret->room().data(), read.data(), 16);
    secret->set_size(7);
    EXPECT_EQ(secret->view(), "correct");
    EXPECT_EQ(secret->bytes().size(), 7u);
    // Bytes beyond the secret, left by a reader that took more, are gone.
    EXPECT_TRUE(all_zero(secret->room().subspan(7)));
    // A size beyond the capacity is cut to it: 100 becomes 16.
    secret->set_size(100);
    EXPECT_EQ(secret->size(), 16u);
}

TEST(Secret, MovesItsBufferAndLeavesNothingBehind) {
    Secret first = holding("s3cret", 32);
    const char* buffer = first.room().data();
    Secret second = std::move(first);
    EXPECT_EQ(second.view(), "s3cret");
    EXPECT_EQ(second.room().data(), buffer);  // the bytes themselves were not copied
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(first.capacity(), 0u);
    EXPECT_TRUE(first.room().empty());

    // The target already owns a buffer of 8 bytes, so this covers assignment over a live secret.
    Secret third = holding("other", 8);
    third = std::move(second);
    EXPECT_EQ(third.view(), "s3cret");
    EXPECT_EQ(third.room().data(), buffer);
}

TEST(Secret, DropsOneLineEnd) {
    struct Case {
        std::string_view read;
        std::string_view kept;
    };
    // At most one line end goes, so "pass\n\n" keeps its first line feed. A lone final CR is
    // dropped too.
    const Case cases[] = {
        {"pass\n", "pass"}, {"pass\r\n", "pass"}, {"pass", "pass"},   {"pass\n\n", "pass\n"},
        {"\n", ""},         {"pass\r", "pass"},   {"pa\nss", "pa\nss"}, {"", ""},
    };
    for (const Case& c : cases) {
        Secret secret = holding(c.read, 16);
        secret.drop_line_end();
        EXPECT_EQ(secret.view(), c.kept) << c.read;
        EXPECT_TRUE(all_zero(secret.room().subspan(secret.size()))) << c.read;
    }
}

TEST(Secret, ComparesSizeAndBytes) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    const Case cases[] = {
        {"horse", "horse", true}, {"horse", "horsE", false}, {"horse", "horses", false},
        {"", "", true},           {"", "x", false},
    };
    for (const Case& c : cases) {
        // The two capacities differ, 8 and 16, so only size and bytes may decide the result.
        EXPECT_EQ(holding(c.a, 8).same_as(holding(c.b, 16)), c.same) << c.a << " / " << c.b;
    }
}

TEST(Secret, LocksItsPagesWhereTheSystemAllows) {
#ifndef _WIN32
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    // A low lock limit would make locking fail for reasons outside Secret, so the test is skipped
    // then.
    if (limit.rlim_cur < 64 * 1024) GTEST_SKIP() << "this process may lock only " << limit.rlim_cur << " bytes";
#endif
    auto secret = Secret::with_capacity(1027);
    ASSERT_THAT(secret, IsOk());
    EXPECT_TRUE(secret->locked());
}

}  // namespace
}  // namespace kbo::release_tool
