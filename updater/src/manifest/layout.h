#pragma once
// Where a release lives: the names of a feed and of an installed version folder. Every
// path into either is formed from these names, in the updater and in the publisher tool.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kbo {

// A SHA-256 digest as text: 64 lower-case hex digits. Objects and signatures are named so.
inline constexpr size_t k_sha256_hex_digits = 64;

// The signed manifest, under this name both on a feed and in a version folder.
inline constexpr std::string_view k_manifest_file = "manifest.json";

// A feed, below its base address or folder: manifest.json (the exact signed bytes),
// signatures/<sha256 of manifest.json>.sig (64 raw bytes) and objects/<sha256> (one
// file's content).
inline constexpr std::string_view k_feed_signatures = "signatures";
inline constexpr std::string_view k_feed_objects = "objects";
inline constexpr std::string_view k_signature_suffix = ".sig";

// An object's chunk index (manifest/chunks.h), when the publisher wrote one:
// chunks/<sha256 of the object>. Not signed: only a hint for fetching parts of the object.
inline constexpr std::string_view k_feed_chunks = "chunks";

// "signatures/{id}.sig" and "objects/{sha256}", relative to the feed, "/"-separated.
inline std::string feed_signature_path(std::string_view id) {
    return fill("{}/{}{}", {k_feed_signatures, id, k_signature_suffix});
}
inline std::string feed_object_path(std::string_view sha256) { return fill("{}/{}", {k_feed_objects, sha256}); }
// "chunks/{sha256}", relative to the feed.
inline std::string feed_chunk_index_path(std::string_view sha256) { return fill("{}/{}", {k_feed_chunks, sha256}); }

// A version folder holds the manifest, its signature, the three executables
// (manifest/package_path.h) and the game data below "assets".
inline constexpr std::string_view k_signature_file = "manifest.sig";
inline constexpr std::string_view k_assets_dir = "assets";

}  // namespace kbo
