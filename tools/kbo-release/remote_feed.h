#pragma once
// A feed as players download it: read over HTTP(S) through the launcher's own transport,
// with its strict rules (no redirect, no content coding, exact lengths, the request time
// limits), so what passes here is what an installation would take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manifest/manifest.h"
#include "manifest/release.h"
#include "manifest/signature.h"
#include "transport/feed_transport.h"

namespace kbo::release_tool {

constexpr std::string_view k_remote_unreadable = "cannot read the feed at {}";
constexpr std::string_view k_remote_object_bad = "object {} of {} at {}";

// How long the tool may spend reading one remote feed. A player's update check has 600 s;
// a studio checking a release of gigabytes over its own link needs longer, while every
// single request keeps the launcher's own limits.
inline constexpr std::chrono::hours k_remote_feed_budget{12};

// One remote feed, opened on its address (https://..., or http:// to the loopback
// address, as install.json takes it).
class RemoteFeed {
public:
    // Fails with the address rules' message ("Ungültige Updateadresse." and the like),
    // under "cannot read the feed at {url}".
    static Result<RemoteFeed> open(std::string_view url, TransportOptions options = {});

    // The live release as the launcher fetches it: manifest.json, its signature, then
    // verify_manifest with `key` and `channel`. None when manifest.json answers 404 (a
    // remote that holds no release yet); every other fault is an error.
    Result<std::optional<VerifiedManifest>> live_release(const VerifyingKey& key, std::string_view channel);

    // The exact bytes of the live manifest.json as served (no verification), or none on 404.
    Result<std::optional<std::string>> live_manifest_bytes();

    // Downloads objects/<sha256> of `entry` and checks its size and SHA-256; the
    // messages of fetch_object, and "Prüfsumme oder Größe falsch: {path}".
    Status check_object(const Entry& entry);

    const std::string& url() const { return m_url; }

private:
    RemoteFeed(std::string url, FeedTransport transport) : m_url(std::move(url)), m_transport(std::move(transport)) {}
    std::string m_url;
    FeedTransport m_transport;
};

// The distinct objects of `manifest` in manifest order (the first entry naming an
// object stands for it); with `sample` only the first `sample` of them.
std::vector<const Entry*> distinct_objects(const Manifest& manifest, std::optional<uint64_t> sample = std::nullopt);

}  // namespace kbo::release_tool
