#include "install/settings.h"

#include "common/json_record.h"
#include "common/text.h"
#include "files/safe_files.h"
#include "install/record_file.h"
#include "manifest/package_path.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "transport/feed_url.h"

namespace kbo {

Result<Feed> read_feed(json::Value value) {
    // Variant names in the order the reader lists them as expected.
    static constexpr std::string_view k_variants[] = {"local", "url"};
    KBO_TRY_ASSIGN(const json::Variant variant, json::read_variant(value, "Feed", k_variants));
    KBO_TRY_ASSIGN(std::string text, json::read_string(variant.value));
    if (variant.index == 0) return Feed(FeedLocal{platform::utf8_to_native(text)});
    return Feed(FeedUrl{std::move(text)});
}

Result<Settings> read_settings(json::Value value) {
    static constexpr std::string_view k_members[] = {"format", "channel", "public_key", "minimum", "feed"};
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "Settings", k_members));
    Settings settings;
    KBO_TRY_ASSIGN(settings.format, record.read("format", json::read_u32));
    KBO_TRY_ASSIGN(settings.channel, record.read("channel", json::read_string));
    KBO_TRY_ASSIGN(settings.public_key, record.read("public_key", json::read_string));
    KBO_TRY_ASSIGN(settings.minimum, record.read("minimum", read_release_id));
    KBO_TRY_ASSIGN(settings.feed, record.read("feed", read_feed));
    return settings;
}

Result<Installed> read_installed(json::Value value) {
    static constexpr std::string_view k_members[] = {"id", "nonce"};
    KBO_TRY_ASSIGN(const json::Record record, json::Record::open(value, "Installed", k_members));
    Installed installed;
    KBO_TRY_ASSIGN(installed.id, record.read("id", read_release_id));
    KBO_TRY_ASSIGN(installed.nonce, record.read("nonce", json::read_string));
    return installed;
}

Result<Installation> open_installation(const std::filesystem::path& root) {
    KBO_TRY(check_private_root(root));
    KBO_TRY_ASSIGN(Settings settings, install_detail::read_record_file(root / k_settings_file, read_settings));
    if (settings.format != k_settings_format || !is_lower_hex(settings.public_key, k_public_key_hex_digits))
        return Error::msg(k_unknown_installation);
    if (!is_valid_channel_name(settings.channel)) return Error::msg(k_channel_invalid);
    KBO_TRY(check_release_id(settings.minimum));
    // Only the check counts here: the transport normalises the address again each time
    // it opens the feed.
    if (const auto* url = std::get_if<FeedUrl>(&settings.feed)) KBO_TRY(parse_feed_url(url->url));
    KBO_TRY_ASSIGN(VerifyingKey key, VerifyingKey::from_hex(settings.public_key));
    // The installed launcher is what a version launcher started by hand starts, by path:
    // nobody else may be able to rewrite it. An installation without one has nothing to
    // start there.
    const std::filesystem::path launcher = root / k_launcher_exe;
    KBO_TRY_ASSIGN(const bool has_launcher, platform::exists(launcher));
    if (has_launcher) KBO_TRY(open_checked(launcher, FileCheck::Private));
    KBO_TRY(ensure_dir(root / k_versions_dir));
    KBO_TRY(check_private_dir(root / k_versions_dir));
    return Installation{root, std::move(settings), std::move(key)};
}

std::filesystem::path versions_dir(const Installation& installation) { return installation.root / k_versions_dir; }

std::string version_dir_name(const Installed& installed) {
    return "v" + std::to_string(installed.id.version) + "-" + installed.nonce;
}

std::filesystem::path version_dir(const Installation& installation, const Installed& installed) {
    return versions_dir(installation) / version_dir_name(installed);
}

}  // namespace kbo
