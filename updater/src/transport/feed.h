#pragma once
// The installation's `feed` setting: a remote or loopback address, or a local folder.

#include <filesystem>
#include <string>
#include <variant>

namespace kbo {

// The `url` variant: the address text exactly as stored; validated and normalised by
// parse_feed_url each time it is used.
struct FeedUrl {
    std::string url;
    bool operator==(const FeedUrl&) const = default;
};

// The `local` variant: a folder served by the local update server, relative to the
// parent of the installation root unless absolute.
struct FeedLocal {
    std::filesystem::path local;
    bool operator==(const FeedLocal&) const = default;
};

using Feed = std::variant<FeedUrl, FeedLocal>;

}  // namespace kbo
