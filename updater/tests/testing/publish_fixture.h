#pragma once
// A release folder and the feed folder the publisher tool's tests publish it to, with one
// publisher key for the whole test program.

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "feed.h"
#include "signing_key.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool::test {

inline constexpr uint64_t k_now = 1'700'000'000;

// Generated once: every test of a program signs with the same key.
inline const SigningKey& publisher_key() {
    static const SigningKey key = std::move(SigningKey::generate()).value();
    return key;
}

inline VerifyingKey publisher_verifying() { return publisher_key().verifying_key().value(); }

// `files` in `release`, an empty `feed`; releases of channel "stable", valid for 30 days
// from k_now.
struct PublishFixture {
    testing::TempDir t;
    std::filesystem::path release = t / "release";
    std::filesystem::path feed = t / "feed";

    explicit PublishFixture(const std::map<std::string, std::string>& files = sample_release()) {
        write_release(release, files);
        std::filesystem::create_directory(feed);
    }
    PublishRequest request(uint64_t version) const {
        return PublishRequest{release, feed, "stable", version, k_now, k_now + 30 * 86'400, k_now};
    }
    Result<PublishResult> publish(uint64_t version) const { return publish(request(version)); }
    Result<PublishResult> publish(const PublishRequest& r) const {
        std::ostringstream progress;
        return publish_release(r, publisher_key(), ProgressStyle::Silent, progress);
    }
    Result<FeedReport> check(uint64_t now = k_now) const {
        std::ostringstream progress;
        return check_feed(feed, publisher_verifying(), "stable", now, ProgressStyle::Silent, progress);
    }
};

}  // namespace kbo::release_tool::test
