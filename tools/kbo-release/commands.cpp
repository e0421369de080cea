#include "commands.h"

#include <array>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "feed.h"
#include "manifest/manifest.h"
#include "manifest/package_path.h"
#include "options.h"
#include "platform/native.h"
#include "progress.h"
#include "setup.h"
#include "signing_key.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

// A path given on the command line, in UTF-8 (the system's own bytes on POSIX).
fs::path path_of(std::string_view text) { return fs::path(platform::utf8_to_native(text)); }

constexpr std::string_view k_tool = "kbo-release";
constexpr std::string_view k_unknown_command = "unknown command: {}";
constexpr std::string_view k_no_command = "no command given";
constexpr std::string_view k_clock_invalid = "the system clock is set before 1970";
constexpr std::string_view k_valid_days_invalid = "--valid-days takes 1 to 365 days, not {}";
constexpr std::string_view k_version_zero = "--version must be at least 1";
constexpr std::string_view k_feed_check_failed = "the feed would not update cleanly";
constexpr std::string_view k_feed_choice = "give exactly one of --feed-url and --feed-local";
constexpr std::string_view k_minimum_choice =
    "give the minimum either with --minimum-from-feed or with both --minimum-version and --minimum-sha256";

constexpr uint64_t k_seconds_per_day = 86'400;
constexpr uint64_t k_default_valid_days = 30;

constexpr std::string_view k_tool_help = R"(Usage: kbo-release <command> [options]

Signed releases of Kelto Brimle Oskavane on a feed folder, and installations that
take them.

Commands:
  keygen    create a new Ed25519 signing key pair
  pubkey    print the public key of a secret key file
  publish   write a release folder into a feed folder as a signed release
  init      set up an installation folder
  verify    check a feed folder the way the launcher reads it

Run "kbo-release <command> --help" for the options of a command.
Exit codes: 0 success, 1 failure, 2 usage error.
)";

constexpr std::string_view k_keygen_help = R"(Usage: kbo-release keygen --secret FILE

Creates a new Ed25519 key pair. The secret key is written to FILE, which must not
exist yet: it is created with owner-only access (mode 0600) and never overwritten.
The public key is printed on standard output as the 64 lower-case hex digits that
install.json takes as "public_key"; the secret key is never printed.

Secret key file format: the 32-byte Ed25519 seed (RFC 8032's private key) as 64
lower-case hex digits followed by one line feed, 65 bytes in all. Keep it out of
version control and off the feed.
)";

constexpr std::string_view k_pubkey_help = R"(Usage: kbo-release pubkey --secret FILE

Prints the public key of the secret key file FILE (see "kbo-release keygen --help")
as 64 lower-case hex digits.
)";

constexpr std::string_view k_publish_help = R"(Usage: kbo-release publish --release DIR --feed DIR --channel NAME --version N
                           --secret FILE [--valid-days D | --expires-at T] [--issued-at T]

Writes the release in the release folder into the feed folder as a release signed
with the secret key:
  objects/<sha256>          the content of each file, named by its SHA-256
  signatures/<id>.sig       the 64-byte Ed25519 signature of manifest.json, where
                            <id> is the SHA-256 of manifest.json
  manifest.json             the signed manifest, written last
Existing objects are kept after their content is checked; a mismatching one is an
error. Every file is replaced atomically, so a reader never sees a manifest whose
objects or signature are missing; a failed publish leaves manifest.json unchanged.

The release folder holds exactly KeltoBrimleOskavane.exe, kelto-brimle-oskavane.exe,
brimle-server.exe and assets/ (at least one file); its paths must pass the launcher's
package path rules. The manifest must pass the launcher's own validation for the
channel, and N must be above the version of the feed's current manifest.json (which
must verify with this key and channel).

Options:
  --release DIR      the release folder
  --feed DIR         the feed folder (created if missing, but not its parents)
  --channel NAME     1 to 32 characters of a-z, 0-9, "-" and "_"
  --version N        the release's version, a whole number of at least 1
  --secret FILE      the secret key file from "kbo-release keygen"
  --issued-at T      issue time in seconds since 1970 (default: now)
  --valid-days D     validity from the issue time, 1 to 365 days (default: 30)
  --expires-at T     end of validity in seconds since 1970, instead of --valid-days
The launcher refuses an expired manifest: publish a new version before this one
expires.
)";

constexpr std::string_view k_init_help = R"(Usage: kbo-release init --install DIR --channel NAME --public-key HEX
                        (--feed-url URL | --feed-local PATH)
                        (--minimum-from-feed DIR | --minimum-version N --minimum-sha256 HEX)
                        [--launcher FILE] [--force]

Sets up the installation folder DIR (created if missing, but not its parents):
  install.json              format 1, the channel, the public key, the minimum and
                            the feed
  state.json                the first version state: no installed copy yet, and
                            "highest" equal to the minimum
  KeltoBrimleOskavane.exe   the installed launcher
Before anything is kept, the files are opened with the launcher's own code; an
existing install.json or state.json is only replaced with --force.

The minimum is the oldest release the installation will ever accept: the launcher
refuses any release below it, and a release of the same version with another
manifest. A new installation starts with nothing installed and fetches the feed's
current release on its first run, so the minimum should be that release:
--minimum-from-feed DIR takes the release id (version and SHA-256 of manifest.json)
of the feed folder DIR, after verifying its manifest with the public key and channel.
--minimum-version and --minimum-sha256 give it explicitly; the version must then be
below every release the feed will offer, or be exactly the feed's release with its
manifest's SHA-256.

Options:
  --install DIR            the installation folder
  --channel NAME           the update channel (1 to 32 characters of a-z, 0-9, "-", "_")
  --public-key HEX         the public key printed by "kbo-release keygen"
  --feed-url URL           a remote feed: https://..., or http:// to the loopback address
  --feed-local PATH        a feed folder served by the launcher itself; a relative
                           PATH is taken from the parent folder of DIR
  --minimum-from-feed DIR  the feed folder whose current release is the minimum
  --minimum-version N      the minimum's version (at least 1)
  --minimum-sha256 HEX     the minimum's manifest SHA-256 (64 lower-case hex digits)
  --launcher FILE          the launcher to install (default: KeltoBrimleOskavane.exe
                           beside kbo-release)
  --force                  replace an existing install.json and state.json
)";

constexpr std::string_view k_verify_help = R"(Usage: kbo-release verify --feed DIR --public-key HEX --channel NAME

Checks the feed folder as the launcher reads it: manifest.json within its size limit,
its signature signatures/<id>.sig, the manifest rules for the channel, the validity
period against the current time, and every object's presence, size and SHA-256.
Prints a summary; exits with 0 only when an installation would update cleanly.

Options:
  --feed DIR         the feed folder
  --public-key HEX   the public key of install.json (64 lower-case hex digits)
  --channel NAME     the installation's channel
)";

struct Context {
    std::ostream& out;
    std::ostream& err;
    const ToolEnvironment& env;
    std::string_view command;
};

int usage_error(const Context& c, const Error& error) {
    c.err << k_tool << ' ' << c.command << ": " << error.render() << "\n"
          << "Run \"" << k_tool << ' ' << c.command << " --help\" for its usage.\n";
    return k_exit_usage;
}

int failure(const Context& c, const Error& error) {
    c.err << k_tool << ' ' << c.command << ": error: " << error.render() << '\n';
    return k_exit_failed;
}

ProgressStyle progress_style(const ToolEnvironment& env) {
    return env.stderr_is_terminal ? ProgressStyle::Terminal : ProgressStyle::Lines;
}

// Parses the options, or reports the usage error; prints the help when asked.
std::optional<Options> options_or_exit(const Context& c, std::span<const std::string> args, const OptionSpec& accepted,
                                       std::string_view help, int& exit_code) {
    auto options = Options::parse(args, accepted);
    if (!options.ok()) {
        exit_code = usage_error(c, options.error());
        return std::nullopt;
    }
    if (options->help()) {
        c.out << help;
        exit_code = k_exit_ok;
        return std::nullopt;
    }
    return std::move(options).value();
}

Result<uint64_t> now_or_error(const ToolEnvironment& env) {
    if (!env.now) return Error::msg(k_clock_invalid);
    return *env.now;
}

int cmd_keygen(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"secret"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, {}}, k_keygen_help, code);
    if (!options) return code;
    auto secret = options->required("secret");
    if (!secret.ok()) return usage_error(c, secret.error());

    auto key = SigningKey::generate();
    if (!key.ok()) return failure(c, key.error());
    auto saved = key->save_new(path_of(*secret));
    if (!saved.ok()) return failure(c, saved.error());
    c.out << key->public_hex() << '\n';
    return k_exit_ok;
}

int cmd_pubkey(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"secret"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, {}}, k_pubkey_help, code);
    if (!options) return code;
    auto secret = options->required("secret");
    if (!secret.ok()) return usage_error(c, secret.error());
    auto key = SigningKey::load(path_of(*secret));
    if (!key.ok()) return failure(c, key.error());
    c.out << key->public_hex() << '\n';
    return k_exit_ok;
}

struct PublishArgs {
    PublishRequest request;
    fs::path secret;
};

Result<PublishArgs> publish_args(const Options& o, uint64_t now) {
    PublishArgs a;
    KBO_TRY_ASSIGN(const std::string release, o.required("release"));
    KBO_TRY_ASSIGN(const std::string feed, o.required("feed"));
    KBO_TRY_ASSIGN(a.request.channel, o.required("channel"));
    KBO_TRY_ASSIGN(const std::string version_text, o.required("version"));
    KBO_TRY_ASSIGN(const std::string secret, o.required("secret"));
    KBO_TRY(o.exclusive("valid-days", "expires-at"));
    KBO_TRY_ASSIGN(const auto version, o.number("version"));
    if (*version == 0) return Error::msg(k_version_zero);
    KBO_TRY_ASSIGN(const auto issued_at, o.number("issued-at"));
    KBO_TRY_ASSIGN(const auto expires_at, o.number("expires-at"));
    KBO_TRY_ASSIGN(const auto valid_days, o.number("valid-days"));
    a.request.release = path_of(release);
    a.request.feed = path_of(feed);
    a.request.version = *version;
    a.request.issued_at = issued_at.value_or(now);
    a.request.now = now;
    if (expires_at) {
        a.request.expires_at = *expires_at;
    } else {
        const uint64_t days = valid_days.value_or(k_default_valid_days);
        // Beyond 365 days the launcher's own rule speaks; the bound here only keeps the
        // arithmetic from overflowing.
        if (days == 0 || days > k_max_validity_seconds / k_seconds_per_day)
            return Error::msg(k_valid_days_invalid, {std::to_string(days)});
        const uint64_t period = days * k_seconds_per_day;
        if (a.request.issued_at > UINT64_MAX - period)
            return Error::msg(k_valid_days_invalid, {std::to_string(days)});
        a.request.expires_at = a.request.issued_at + period;
    }
    a.secret = path_of(secret);
    return a;
}

int cmd_publish(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"release",    "feed",       "channel",  "version",
                                                    "secret",     "valid-days", "expires-at", "issued-at"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, {}}, k_publish_help, code);
    if (!options) return code;
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    auto parsed = publish_args(*options, *now);
    if (!parsed.ok()) return usage_error(c, parsed.error());

    auto key = SigningKey::load(parsed->secret);
    if (!key.ok()) return failure(c, key.error());
    auto published = publish_release(parsed->request, *key, progress_style(c.env), c.err);
    if (!published.ok()) return failure(c, published.error());
    const PublishResult& r = *published;
    const Manifest& m = r.manifest;
    c.out << "Published release " << m.version << " of channel \"" << m.channel << "\" to "
          << display_path(parsed->request.feed) << '\n'
          << "  manifest sha256: " << r.id.sha256 << '\n'
          << "  files:           " << m.files.size() << " (" << format_bytes(r.bytes) << "); objects written "
          << r.objects_written << ", kept " << r.objects_kept << '\n'
          << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at) << '\n';
    return k_exit_ok;
}

int cmd_verify(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed", "public-key", "channel"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, {}}, k_verify_help, code);
    if (!options) return code;
    auto feed = options->required("feed");
    if (!feed.ok()) return usage_error(c, feed.error());
    auto public_key = options->required("public-key");
    if (!public_key.ok()) return usage_error(c, public_key.error());
    auto channel = options->required("channel");
    if (!channel.ok()) return usage_error(c, channel.error());
    auto key = VerifyingKey::from_hex(*public_key);
    if (!key.ok()) return usage_error(c, key.error());
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());

    auto checked = check_feed(path_of(*feed), *key, *channel, *now, progress_style(c.env), c.err);
    if (!checked.ok()) return failure(c, checked.error());
    const FeedReport& r = *checked;
    const Manifest& m = r.release.manifest;
    c.out << "Feed " << display_path(path_of(*feed)) << ": release " << m.version << " of channel \"" << m.channel
          << "\"\n"
          << "  manifest sha256: " << r.release.id.sha256 << '\n'
          << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at)
          << (r.time_window.ok() ? "" : " (not now: " + r.time_window.error().render() + ")") << '\n'
          << "  objects:         " << r.objects << " checked (" << format_bytes(r.bytes) << "), "
          << r.bad_objects.size() << " missing or wrong\n";
    for (const Error& bad : r.bad_objects) c.err << k_tool << ' ' << c.command << ": " << bad.render() << '\n';
    if (!r.clean()) return failure(c, Error::msg(k_feed_check_failed));
    c.out << "OK: an installation would update cleanly from this feed.\n";
    return k_exit_ok;
}

Result<InitRequest> init_args(const Options& o, const ToolEnvironment& env) {
    InitRequest r;
    KBO_TRY_ASSIGN(const std::string install, o.required("install"));
    KBO_TRY_ASSIGN(r.channel, o.required("channel"));
    KBO_TRY_ASSIGN(r.public_key, o.required("public-key"));
    if (o.has("feed-url") == o.has("feed-local")) return Error::msg(k_feed_choice);
    if (o.has("feed-url")) {
        r.feed = FeedUrl{*o.get("feed-url")};
    } else {
        r.feed = FeedLocal{path_of(*o.get("feed-local"))};
    }
    const bool from_feed = o.has("minimum-from-feed");
    const bool given = o.has("minimum-version") || o.has("minimum-sha256");
    if (from_feed == given || (given && !(o.has("minimum-version") && o.has("minimum-sha256"))))
        return Error::msg(k_minimum_choice);
    if (from_feed) {
        r.minimum_from_feed = *o.get("minimum-from-feed");
    } else {
        KBO_TRY_ASSIGN(const auto version, o.number("minimum-version"));
        r.minimum = ReleaseId{*version, *o.get("minimum-sha256")};
    }
    r.install = path_of(install);
    r.launcher = o.has("launcher") ? path_of(*o.get("launcher")) : env.tool_dir / k_launcher_exe;
    r.replace = o.has("force") ? Replace::Force : Replace::Never;
    return r;
}

int cmd_init(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"install",           "channel",         "public-key",
                                                    "feed-url",          "feed-local",      "minimum-version",
                                                    "minimum-sha256",    "minimum-from-feed", "launcher"};
    static constexpr std::string_view k_flags[] = {"force"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_init_help, code);
    if (!options) return code;
    auto request = init_args(*options, c.env);
    if (!request.ok()) return usage_error(c, request.error());
    auto done = init_installation(*request);
    if (!done.ok()) return failure(c, done.error());
    const Settings& s = done->settings;
    c.out << "Set up installation " << display_path(request->install) << '\n'
          << "  channel:    " << s.channel << '\n'
          << "  public key: " << s.public_key << '\n'
          << "  minimum:    release " << s.minimum.version << ", manifest sha256 " << s.minimum.sha256 << '\n';
    if (const auto* url = std::get_if<FeedUrl>(&s.feed)) {
        c.out << "  feed:       " << url->url << '\n';
    } else {
        const fs::path& local = std::get<FeedLocal>(s.feed).local;
        // The launcher takes a relative folder from the parent of the installation root.
        fs::path root = request->install;
        if (!root.has_filename()) root = root.parent_path();
        c.out << "  feed:       local folder " << display_path(local) << " (" << display_path(root.parent_path() / local)
              << ")\n";
    }
    c.out << "  launcher:   " << display_path(request->install / k_launcher_exe) << '\n';
    return k_exit_ok;
}

struct Command {
    std::string_view name;
    int (*run)(const Context&, std::span<const std::string>);
};

constexpr std::array k_commands = {
    Command{"keygen", cmd_keygen},
    Command{"pubkey", cmd_pubkey},
    Command{"publish", cmd_publish},
    Command{"init", cmd_init},
    Command{"verify", cmd_verify},
};

}  // namespace

int run_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err, const ToolEnvironment& env) {
    if (args.empty()) {
        err << k_tool << ": " << k_no_command << "\n\n" << k_tool_help;
        return k_exit_usage;
    }
    if (args[0] == "--help" || args[0] == "help") {
        out << k_tool_help;
        return k_exit_ok;
    }
    for (const Command& command : k_commands) {
        if (args[0] != command.name) continue;
        const Context c{out, err, env, command.name};
        return command.run(c, args.subspan(1));
    }
    err << k_tool << ": " << fill(k_unknown_command, {args[0]}) << "\n\n" << k_tool_help;
    return k_exit_usage;
}

}  // namespace kbo::release_tool
