/*
 * Maps a command line to one run of a subcommand and turns its outcome into an exit code. run_tool
 * finds the first word in k_commands, builds a Context and passes the remaining words to a cmd_
 * function. That function parses and checks its options, where a mistake ends in exit code 2, then
 * calls the key, feed, push or setup code, where an error ends in exit code 1, and prints the
 * result as text or as one JSON object. Errors travel as Result and Status values and become
 * output at usage_error and failure. The commands share constants and helpers here but no mutable
 * state.
 */
#include "commands.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunk_indexes.h"
#include "common/error.h"
#include "common/text.h"
#include "feed.h"
#include "feed_records.h"
#include "files/safe_files.h"
#include "manifest/manifest.h"
#include "manifest/package_path.h"
#include "options.h"
#include "platform/native.h"
#include "platform/env.h"
#include "progress.h"
#include "push.h"
#include "remote_feed.h"
#include "setup.h"
#include "key_protection.h"
#include "platform/terminal.h"
#include "signing_key.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

// A path given on the command line, in UTF-8 (the system's own bytes on POSIX).
fs::path path_of(std::string_view text) { return fs::path(platform::utf8_to_native(text)); }

constexpr std::string_view k_tool = "kbo-release";
constexpr std::string_view k_tool_version = KBO_PROJECT_VERSION;
// The {} marks in these texts are replaced in order with the values the caller passes to fill,
// Error::msg or context. A text and its call have to agree on their number: this one takes the
// word typed, the next one takes the word and the suggestion.
constexpr std::string_view k_unknown_command = "unknown command: {}";
constexpr std::string_view k_unknown_command_suggest = "unknown command: {} (did you mean {}?)";
constexpr std::string_view k_channel_option_invalid = "--channel takes 1 to 32 characters of a-z, 0-9, \"-\" and \"_\", not \"{}\"";
constexpr std::string_view k_no_command = "no command given";
// Used as context around the launcher's own error, so the rendered message has this sentence plus
// the underlying cause.
constexpr std::string_view k_public_key_unusable =
    "--public-key {} is no usable Ed25519 public key (print the right one with \"kbo-release pubkey\")";
constexpr std::string_view k_clock_invalid = "the system clock is set before 1970";
// Reported for 0 or too many days, and also when the issue time plus the period would not fit in
// 64 bits.
constexpr std::string_view k_valid_days_invalid = "--valid-days takes 1 to 365 days, not {}";
constexpr std::string_view k_version_zero = "--version must be at least 1";
constexpr std::string_view k_version_choice = "give exactly one of --version and --next-version";
constexpr std::string_view k_unsigned_no_secret = "--unsigned prepares a release for signing elsewhere: give --public-key, not --secret";
constexpr std::string_view k_public_key_only_unsigned = "--public-key goes with --unsigned; a signed publish takes the key from --secret";
constexpr std::string_view k_keep_zero = "--keep must be at least 1: the live release is always kept";
constexpr std::string_view k_renew_days_invalid = "--renew-if-expiring takes 0 to 365 days, not {}";
constexpr std::string_view k_replace_without_unsigned = "--replace goes with --unsigned: it replaces a waiting signing request";
constexpr std::string_view k_warn_days_invalid = "--warn-expiring takes 0 to 365 days, not {}";
// Takes two values: the formatted end of validity first, then the number of days the user gave.
constexpr std::string_view k_expiring_soon = "the live manifest expires at {}, within {} days: renew or publish a new version";
constexpr std::string_view k_not_a_request = "not a signing request from \"kbo-release publish --unsigned\"";
constexpr std::string_view k_nothing_signed = "nothing was signed";
constexpr std::string_view k_feed_unreadable = "cannot read the feed {}";
constexpr std::string_view k_feed_unchecked = "cannot check the feed {}";
constexpr std::string_view k_gc_stopped = "gc of the feed {} stopped (what it removed is named in no kept release)";
constexpr std::string_view k_fd_invalid = "--passphrase-fd takes a file descriptor number, not {}";
constexpr std::string_view k_stdin_twice = "standard input cannot carry both the secret key (--secret -) and the passphrase";
constexpr std::string_view k_passphrase_without_protect = "--passphrase-fd and --passphrase-env go with --protect";
constexpr std::string_view k_keygen_to_stdin = "keygen writes a new key file: --secret - is for commands that read a key";
constexpr std::string_view k_standard_input = "standard input";
// A protected key file is a few hundred bytes; a plain one is 65.
constexpr size_t k_key_file_read_limit = 4096;
// Serves twice in verify: as the error of a failed text report and as the "error" field of the
// JSON report, so both formats give the same reason.
constexpr std::string_view k_feed_check_failed = "the feed would not update cleanly";
constexpr std::string_view k_verify_choice = "give exactly one of --feed and --url";
constexpr std::string_view k_objects_without_url = "--objects goes with --url";
constexpr std::string_view k_remote_no_release = "the feed at {} has no manifest.json (HTTP 404)";
constexpr std::string_view k_feed_choice = "give exactly one of --feed-url and --feed-local";
constexpr std::string_view k_minimum_choice =
    "give the minimum either with --minimum-from-feed or with both --minimum-version and --minimum-sha256";

// Applies when neither --valid-days nor --expires-at is given. The help texts of publish and renew
// spell out the same 30 days, so a change here has to be repeated there.
constexpr uint64_t k_default_valid_days = 30;

// Plain text that nothing generates: a command added to k_commands has to be listed here by hand,
// and the exit codes below have to stay in step with the k_exit_ constants the commands return.
constexpr std::string_view k_tool_help = R"(Usage: kbo-release <command> [options]

Signed releases of Kelto Brimle Oskavane on a feed folder, and installations that
take them.

Commands:
  keygen    create a new Ed25519 signing key pair
  pubkey    print the public key of a secret key file
  publish   write a release folder into a feed folder as a signed release (or
            prepare it for signing elsewhere with --unsigned)
  sign      sign a prepared release with a secret key (on any machine)
  commit    make a signed, prepared release live on its feed
  renew     publish the live release again as the next version, with a new
            validity window
  init      set up an installation folder
  verify    check a feed folder the way the launcher reads it
  show      describe a feed folder: live release, releases on record, leftovers
  push      upload a feed folder to a web host or object store through rclone
  gc        remove what none of the newest releases on record needs
  index     add the missing chunk indexes of a feed published before publish
            wrote them

Run "kbo-release <command> --help" (or -h, or "kbo-release help <command>") for the
options of a command, and "kbo-release --version" for the tool's version.

Exit codes, the same for every command:
  0  success, including a run that found nothing to do
  1  failure: the command could not do its job, or verify found that an
     installation would not update cleanly from the feed
  2  usage error: an unknown command or option, or a malformed option value;
     nothing was read or written
  3  warning: verify --warn-expiring found the feed clean, but its manifest
     expires within the days given
)";

// Printed as it stands by options_or_exit, like the other help texts below. The option names in it
// have to match the k_values and k_flags lists of the command, since those lists decide what the
// parser accepts.
constexpr std::string_view k_keygen_help = R"(Usage: kbo-release keygen --secret FILE [--protect [--passphrase-fd N | --passphrase-env NAME]]

Creates a new Ed25519 key pair. The secret key is written to FILE, which must not
exist yet: it is created with owner-only access (mode 0600) and never overwritten.
The public key is printed on standard output as the 64 lower-case hex digits that
install.json takes as "public_key"; the secret key is never printed.

Plain secret key file: the 32-byte Ed25519 seed (RFC 8032's private key) as 64
lower-case hex digits followed by one line feed, 65 bytes in all.

With --protect the seed is sealed with a passphrase: the file is one JSON object
stating its format ("kbo-release protected secret key 1"), the public key, the key
derivation (libsodium crypto_pwhash, Argon2id 1.3, with its opslimit, memlimit and
salt) and the box (crypto_secretbox, XSalsa20-Poly1305, with its nonce and the sealed
seed). The passphrase is asked for twice on the terminal, or read once from an
inherited file descriptor (--passphrase-fd N: everything up to its end, without one
final line feed) or from an environment variable (--passphrase-env NAME).

Every command that reads a secret key takes the same options, and takes the key file
from standard input with --secret -. Keep key files out of version control and off
the feed.

Example:
  kbo-release keygen --secret release.key
)";

constexpr std::string_view k_pubkey_help = R"(Usage: kbo-release pubkey --secret FILE

Prints the public key of the secret key file FILE (see "kbo-release keygen --help")
as 64 lower-case hex digits. A protected file states its public key: no passphrase
is needed.
)";

// The limits quoted in this text are literals, not values taken from the constants that enforce
// them, so changing a limit means changing the text too.
constexpr std::string_view k_publish_help = R"(Usage: kbo-release publish --release DIR --feed DIR --channel NAME
                           (--version N | --next-version)
                           (--secret FILE | --unsigned --public-key HEX)
                           [--valid-days D | --expires-at T] [--issued-at T]
                           [--remote URL] [--renew-if-expiring DAYS] [--replace]
                           [--json]

Writes the release in the release folder into the feed folder as a release signed
with the secret key:
  objects/<sha256>          the content of each file, named by its SHA-256
  chunks/<sha256>           the chunk index of each object of at least 1 MiB, from
                            which a launcher fetches only the parts it lacks
                            (see "kbo-release index --help")
  signatures/<id>.sig       the 64-byte Ed25519 signature of manifest.json, where
                            <id> is the SHA-256 of manifest.json
  manifest.json             the signed manifest, written last
Existing objects are kept after their content is checked; a mismatching one is an
error. Existing chunk indexes are kept. Every file is replaced atomically, so a reader never sees a manifest whose
objects or signature are missing; a failed publish leaves manifest.json unchanged.

The release folder holds exactly KeltoBrimleOskavane.exe, kelto-brimle-oskavane.exe,
brimle-server.exe and assets/ (at least one file); its paths must pass the launcher's
package path rules. Limits: at most 16384 files, each at most 2 GiB (2147483648
bytes) and the executables at least 1 byte, 8 GiB (8589934592 bytes) in all; a path
below assets/ at most 210 bytes and 16 levels deep, each name 1 to 120 bytes, neither
beginning nor ending with a dot or a space (so no .DS_Store), no Windows device name,
no database or key file. The manifest must pass the launcher's own validation for the
channel, and N must not be below the version of the feed's current manifest.json
(which must verify with this key and channel).

The same version with the same files as the feed's current release is a retried run:
nothing changes and the exit code is 0, as long as players still take that release.
Once it has expired (or will within DAYS with --renew-if-expiring DAYS) the retried run
fails with the expiry, or with --renew-if-expiring publishes the same files again as
the next version with a fresh validity window. With other files it is refused.

Example:
  kbo-release publish --release out/ --feed feed/ --channel stable --version 1
                      --secret release.key

Every release is also kept on record as releases/<version>.json (the launcher never
reads it), for "kbo-release gc" and "kbo-release show".

With --unsigned nothing is signed and manifest.json is not touched: the objects are
stored and the exact manifest bytes are written to requests/<version>.json, for
"kbo-release sign" on the machine that holds the key and "kbo-release commit" here.
A request already waiting for the version is kept when it holds the same files (a
retried run); one with other content may be out for signing and is replaced only with
--replace.

Options:
  --release DIR      the release folder
  --feed DIR         the feed folder (created if missing, but not its parents)
  --channel NAME     1 to 32 characters of a-z, 0-9, "-" and "_"
  --version N        the release's version, a whole number of at least 1
  --next-version     the version one above the feed's current release (1 on a
                     new feed); a retried run publishes yet another version, so
                     a pipeline that may retry gives --version
  --secret FILE      the secret key file from "kbo-release keygen" ("-": read it
                     from standard input)
  --passphrase-fd N  the passphrase of a protected key, from file descriptor N
  --passphrase-env NAME  ... or from the environment variable NAME (default: asked
                     on the terminal)
  --unsigned         prepare the release for signing elsewhere (no --secret)
  --replace          with --unsigned: replace a waiting request of other content
  --renew-if-expiring DAYS  a retried run of a live release that has expired or
                     expires within DAYS (0 to 365) publishes it again as the next
                     version instead of failing
  --public-key HEX   with --unsigned: the feed's public key, to read its release
  --remote URL       the feed's address as players fetch it (https://..., or
                     http:// to the loopback address): its live release is read
                     and verified, the version must be above it (or be exactly it,
                     for a retried run), and --next-version counts from the higher
                     of it and the feed folder's release
  --issued-at T      issue time in seconds since 1970 (default: now)
  --valid-days D     validity from the issue time, 1 to 365 days (default: 30)
  --expires-at T     end of validity in seconds since 1970, instead of --valid-days
  --json             report as JSON on standard output
The launcher refuses an expired manifest: publish a new version (or "kbo-release
renew") before this one expires.
)";

constexpr std::string_view k_renew_help = R"(Usage: kbo-release renew --feed DIR --channel NAME --secret FILE [passphrase options]
                         [--valid-days D | --expires-at T] [--issued-at T] [--json]

Publishes the feed's live release again, with the same files, as the next version
with a fresh validity window. A new version is needed because the launcher refuses
a second manifest for a version it has seen. Every object is checked first; the
signature, the record and then manifest.json are written as by publish.

Options:
  --feed DIR         the feed folder
  --channel NAME     the feed's channel
  --secret FILE      the secret key file of the feed ("-": standard input)
  --passphrase-fd N, --passphrase-env NAME   as for publish
  --issued-at T      issue time in seconds since 1970 (default: now)
  --valid-days D     validity from the issue time, 1 to 365 days (default: 30)
  --expires-at T     end of validity in seconds since 1970, instead of --valid-days
  --json             report as JSON on standard output
)";

constexpr std::string_view k_sign_help = R"(Usage: kbo-release sign --request FILE --secret FILE [passphrase options] [--out FILE]
                        [--json]

Signs a release prepared with "kbo-release publish --unsigned": FILE is its
requests/<version>.json, copied to the machine that holds the key; nothing else of
the feed is needed. It shows what it signs (channel, version, validity, file count,
total size and the manifest's SHA-256), refuses a request the launcher would refuse
now, and writes the 64-byte signature to --out (default: FILE with ".sig" added).

Options:
  --request FILE     the signing request
  --secret FILE      the secret key file ("-": standard input)
  --passphrase-fd N, --passphrase-env NAME   as for publish
  --out FILE         where the signature goes
  --json             report as JSON on standard output
)";

constexpr std::string_view k_commit_help = R"(Usage: kbo-release commit --feed DIR --request FILE --signature FILE
                          --public-key HEX --channel NAME [--json]

Makes a signed request live, exactly as publish does: the signature must verify with
the public key for the channel, the validity window must hold now, the version must
be above the feed's live release (the live release itself again changes nothing and
exits 0), and every object of the release must be in the feed. Then the signature,
the record and manifest.json are written, in that order; the request is removed from
requests/.

Options:
  --feed DIR         the feed folder the release was prepared in
  --request FILE     the signing request (requests/<version>.json of the feed)
  --signature FILE   the signature written by "kbo-release sign"
  --public-key HEX   the feed's public key (64 lower-case hex digits)
  --channel NAME     the feed's channel
  --json             report as JSON on standard output
)";

constexpr std::string_view k_gc_help = R"(Usage: kbo-release gc --feed DIR --keep N [--dry-run] [--json]

Keeps the N releases of highest version on record (releases/<version>.json) and the
live manifest.json, and removes every other record, every signature and object that
none of them (nor a request waiting for its signature) uses, the chunk index of every
removed object (and any index whose object is gone), and the temporary files of
interrupted runs. Installations of a removed release can no longer fetch it: keep
as many releases as may still be installing. The feed lock keeps it from running
while another kbo-release run writes to the feed.

Options:
  --feed DIR         the feed folder
  --keep N           how many of the newest releases to keep, at least 1
  --dry-run          only report what would be removed
  --json             report as JSON on standard output
)";

constexpr std::string_view k_push_help = R"(Usage: kbo-release push --feed DIR --to REMOTE --public-key HEX --channel NAME
                        [--url URL] [--force] [--dry-run] [--rclone FILE] [--json]
                        [-- RCLONE-OPTIONS...]

Uploads the feed folder through rclone (Debian package rclone) to any host or store
it speaks: S3, GCS, Azure Blob, WebDAV, SFTP and many more. REMOTE is an rclone
remote and path, configured with "rclone config" ("s3:bucket/feed") or given inline
(":webdav,url='https://host/feed/':"; a value holding ":" is quoted).

Example:
  kbo-release push --feed feed/ --to ":webdav,url='http://127.0.0.1:8080/':"
                   --public-key HEX --channel stable

The feed is first checked as verify does and must be clean. Then the remote's live
release is read as the launcher reads it (through --url, the address players fetch the
feed from, or else through "rclone serve http" on the loopback address) and verified
with the public key: a push of a lower version than the remote's, or of the same
version with another manifest, would take every player back and is refused (exit 1)
unless --force is given. The upload then runs in the order that keeps the remote
consistent for players at every moment:
  1. objects/ and chunks/ (what is missing, or differs by checksum where the remote
                 offers one and by size otherwise), with
                 "Cache-Control: max-age=31536000, immutable"
  2. signatures/ with "Cache-Control: max-age=60"
  3. releases/   (the records; the launcher never reads them), immutable
  4. every object of the release is downloaded from the remote and checked against its
     SHA-256; a wrong copy is uploaded again and checked once more
  5. manifest.json last, always copied, with "Cache-Control: max-age=60", and read
     back from the remote
Temporary files of interrupted runs and signing requests are never uploaded, and
nothing on the remote is ever deleted: run "kbo-release gc" on the feed folder and
remove old objects on the remote by your own rules. A failed step ends the push before
manifest.json changes; running push again completes it. The feed lock is held while
rclone runs, and rclone ends with the tool, also when the tool is killed.

Options:
  --feed DIR         the feed folder
  --to REMOTE        the rclone remote and path the feed is served from
  --public-key HEX   the feed's public key (64 lower-case hex digits)
  --channel NAME     the feed's channel
  --url URL          the feed's address as players fetch it (https://..., or http://
                     to the loopback address), for reading the remote's live release
                     and checking its objects; without it rclone's server asks the
                     store for each object, which takes longer
  --force            push even when the remote offers a higher release, or the same
                     version with another manifest (a deliberate rollback: launchers
                     refuse it until a higher version is published), or when the
                     remote's manifest.json does not verify with the key
  --dry-run          read the remote and list what would be uploaded; upload nothing
  --rclone FILE      the rclone program (default: rclone found through PATH)
  --json             report as JSON on standard output (no progress)
  -- OPTIONS...      everything after "--" is given to every rclone run
Progress: rclone's transfer statistics on standard error, every second on a terminal
and every 5 seconds otherwise; none with --json.
)";

constexpr std::string_view k_show_help = R"(Usage: kbo-release show --feed DIR [--json]

Describes the feed folder without verifying it: the live release (version, channel,
validity, files, size, manifest SHA-256), the releases on record, requests waiting for
their signature, the number of objects, signatures and chunk indexes, objects used by
no release, and temporary files of interrupted runs.

Options:
  --feed DIR         the feed folder
  --json             report as JSON on standard output
)";

constexpr std::string_view k_init_help = R"(Usage: kbo-release init --install DIR --channel NAME --public-key HEX
                        (--feed-url URL | --feed-local PATH)
                        (--minimum-from-feed DIR | --minimum-version N --minimum-sha256 HEX)
                        [--launcher FILE] [--force | --refresh-launcher] [--json]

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
  --json                   report as JSON on standard output
  --refresh-launcher       when DIR already holds install.json: keep the installation
                           (its settings and state), check that it opens and has this
                           channel and public key, and replace only its launcher;
                           otherwise set DIR up as without this option
)";

constexpr std::string_view k_verify_help = R"(Usage: kbo-release verify (--feed DIR | --url URL [--objects N]) --public-key HEX
                          --channel NAME [--warn-expiring D] [--json]

Checks the feed folder as the launcher reads it: manifest.json within its size limit,
its signature signatures/<id>.sig, the manifest rules for the channel, the validity
period against the current time, and every object's presence, size and SHA-256.
The chunk index of every object of at least 1 MiB is cut again from its object and
must match it byte for byte. Prints a summary; exits with 0 only when an installation
would update cleanly and every chunk index is right (1 otherwise). Missing chunk
indexes ("kbo-release index" adds them), temporary files of interrupted runs and
objects used by no release on record are reported, but do not change the exit code.

With --url it checks the feed players actually download, over HTTP(S) through the
launcher's own transport and its rules (no redirects, no content coding, exact
lengths): the manifest, its signature, and every object of the live release (or the
first N with --objects N), each downloaded whole and hashed.

Example:
  kbo-release verify --url https://cdn.example/feed/ --public-key HEX --channel stable

Options:
  --feed DIR           the feed folder
  --url URL            the feed's address, as install.json names it: https://...,
                       or http:// to the loopback address
  --objects N          with --url: check only the first N objects of the release
  --public-key HEX     the public key of install.json (64 lower-case hex digits)
  --channel NAME       the installation's channel
  --warn-expiring D    exit with 3 when the feed is clean but its manifest expires
                       within D days (0 to 365), for a scheduled job
  --json               report as JSON on standard output
)";

// Whether a report goes to standard output as JSON.
enum class Report { Text, Json };

// What a command needs besides its own arguments. It holds references and a view, so it must not
// outlive the streams and environment passed to run_tool; run_tool builds one on its stack for the
// single command it starts.
struct Context {
    std::ostream& out;
    std::ostream& err;
    const ToolEnvironment& env;
    // Points at the name in k_commands, which has static storage. It prefixes the messages on the
    // error stream and completes the hint about --help.
    std::string_view command;
    // Settled by run_tool before the options are parsed, so that even a parse error can be
    // reported in the requested format.
    Report report = Report::Text;
};

// With --json a failed run prints its one JSON object too, so a pipeline that parses
// standard output always gets one.
int report_failure(const Context& c, const Error& error, int exit_code) {
    // In text mode nothing is added, because the caller has already written the message to the
    // error stream. In JSON mode that message still goes there, and this object goes to standard
    // output as well.
    if (c.report == Report::Json) {
        nlohmann::ordered_json j;
        j["ok"] = false;
        j["error"] = error.render();
        j["exit_code"] = exit_code;
        // The replace handler substitutes bytes that are not valid UTF-8, for instance from a file
        // name inside an error text. With the library's default handler dump would throw instead.
        c.out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    // Hands the code back so that a command can report and leave in one statement, as in "return
    // failure(c, error)".
    return exit_code;
}

// For mistakes in the command line itself. Commands use it for errors found while reading their
// options, and failure for what goes wrong afterwards; scripts can tell the two apart by exit code
// 2 against 1.
int usage_error(const Context& c, const Error& error) {
    c.err << k_tool << ' ' << c.command << ": " << error.render() << "\n"
          << "Run \"" << k_tool << ' ' << c.command << " --help\" for its usage.\n";
    return report_failure(c, error, k_exit_usage);
}

// For a well-formed command that could not do its job. Unlike usage_error it gives no hint about
// --help, since the options were accepted.
int failure(const Context& c, const Error& error) {
    c.err << k_tool << ' ' << c.command << ": error: " << error.render() << '\n';
    return report_failure(c, error, k_exit_failed);
}

// Looks at the error stream and not at standard output, because progress is written to c.err.
// Redirecting standard output to a file therefore leaves the live terminal display in place.
ProgressStyle progress_style(const ToolEnvironment& env) {
    return env.stderr_is_terminal ? ProgressStyle::Terminal : ProgressStyle::Lines;
}

// Parses the options, or reports the usage error; prints the help when asked.
std::optional<Options> options_or_exit(const Context& c, std::span<const std::string> args, const OptionSpec& accepted,
                                       std::string_view help, int& exit_code) {
    // An empty return means the command is finished and exit_code has been set; a filled one
    // leaves exit_code alone. Callers therefore start with code 0 and return it as soon as the
    // optional is empty.
    auto options = Options::parse(args, accepted);
    if (!options.ok()) {
        exit_code = usage_error(c, options.error());
        return std::nullopt;
    }
    // Help is answered before the command looks for its required options, so "publish --help"
    // works without --release or --feed. It is also tested before the version, so help wins when
    // both are asked for.
    if (options->help()) {
        c.out << help;
        exit_code = k_exit_ok;
        return std::nullopt;
    }
    if (options->tool_version()) {
        c.out << k_tool << ' ' << k_tool_version << '\n';
        exit_code = k_exit_ok;
        return std::nullopt;
    }
    // Moves the options out of the local Result, which is about to be destroyed.
    return std::move(options).value();
}

// The channel grammar of the launcher, checked before anything is read.
Result<std::string> channel_option(const Options& o) {
    // A missing --channel ends here with the error from required; a present one still has to pass
    // the name check below. Publish, renew, commit, push, verify and init all read the channel
    // through this function, so they accept the same names.
    KBO_TRY_ASSIGN(std::string channel, o.required("channel"));
    if (!is_valid_channel_name(channel)) return Error::msg(fill(k_channel_option_invalid, {channel}));
    return channel;
}

// An empty now in the environment stands for a clock before 1970. Commands report that as a
// failure and not as a usage error, because the command line is not at fault.
Result<uint64_t> now_or_error(const ToolEnvironment& env) {
    if (!env.now) return Error::msg(k_clock_invalid);
    return *env.now;
}

// Where a passphrase comes from: --passphrase-fd, --passphrase-env, or the terminal.
Result<PassphraseSource> passphrase_source(const Options& o) {
    // Rejects the two options given together, so the order of the branches below cannot silently
    // prefer one of them.
    KBO_TRY(o.exclusive("passphrase-fd", "passphrase-env"));
    PassphraseSource source;
    // A value that is not a number returns its error here. An absent option gives an empty
    // optional, which leads on to the environment variable test.
    KBO_TRY_ASSIGN(const auto fd, o.number("passphrase-fd"));
    if (fd) {
        // The option is read as 64 bits but a descriptor is an int, so larger values are refused
        // before the cast below. With a 32-bit int, 2147483647 passes and 2147483648 is an error.
        if (*fd > static_cast<uint64_t>(std::numeric_limits<int>::max()))
            return Error::msg(fill(k_fd_invalid, {std::to_string(*fd)}));
        // Descriptor 0 is standard input, which --secret - also reads. One stream cannot deliver
        // two separate contents, because whichever reader came first would consume it.
        if (*fd == 0 && o.get("secret") == "-") return Error::msg(k_stdin_twice);
        source.kind = PassphraseSource::Kind::Descriptor;
        source.fd = static_cast<int>(*fd);
    } else if (const auto name = o.get("passphrase-env")) {
        // Catches an option that is present with an empty value, which names no variable, and
        // reports it like an option that lacks its value.
        if (name->empty()) return Error::msg(fill(k_option_needs_value, {"passphrase-env"}));
        source.kind = PassphraseSource::Kind::Environment;
        source.variable = *name;
    }
    // With neither option given, the source goes back exactly as it was constructed, which stands
    // for the terminal. Nothing has been read yet: this function only decides where
    // read_passphrase will look.
    return source;
}

// The content of the key file named by --secret ("-": standard input), and its name
// for messages.
Result<std::pair<Secret, fs::path>> secret_text(const Options& o) {
    // A missing --secret comes back as an ordinary error from here. Commands that want it reported
    // as a usage error therefore call required("secret") themselves before they get this far.
    KBO_TRY_ASSIGN(const std::string secret, o.required("secret"));
    if (secret == "-") {
        // Descriptor 0 is standard input. The same size limit applies as for a file, so an endless
        // stream cannot be read without bound.
        KBO_TRY_ASSIGN(Secret text, read_secret_descriptor(0, k_standard_input, k_key_file_read_limit));
        // The second half of the pair exists for messages. Here it is the words "standard input"
        // in path form, so later errors can name their origin in the same way for both cases.
        return std::make_pair(std::move(text), fs::path(platform::utf8_to_native(k_standard_input)));
    }
    // The path is used for opening the file and then returned, so errors about the content can
    // name the file they came from.
    const fs::path path = path_of(secret);
    KBO_TRY_ASSIGN(Secret text, read_secret_file(path, k_key_file_read_limit));
    return std::make_pair(std::move(text), path);
}

// The secret key named by --secret, opened with its passphrase when it is protected.
Result<SigningKey> load_secret(const Options& o) {
    // The key text is read first because its content, not an option, decides whether a passphrase
    // is needed. A plain key returns on the next line without a prompt, and passphrase options
    // given with it have no effect.
    KBO_TRY_ASSIGN(auto text, secret_text(o));
    if (!is_protected_key_text(text.first.view())) return SigningKey::from_plain_text(text.first, text.second);
    // Repeats a check that the commands make while reading their options. There a mistake costs
    // exit code 2 before the key is read; here the source is needed to get the passphrase.
    KBO_TRY_ASSIGN(const PassphraseSource source, passphrase_source(o));
    // The false marks an existing passphrase being entered; cmd_keygen passes true, where a new
    // one is being set.
    KBO_TRY_ASSIGN(const Secret passphrase, read_passphrase(source, false));
    return open_protected_key(text.first.view(), passphrase.view(), text.second);
}

// All option checks come before a key is generated, and the file is written before anything is
// printed, so a refused or failed run puts no public key on standard output.
int cmd_keygen(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"secret", "passphrase-fd", "passphrase-env"};
    static constexpr std::string_view k_flags[] = {"protect"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_keygen_help, code);
    if (!options) return code;
    auto secret = options->required("secret");
    if (!secret.ok()) return usage_error(c, secret.error());
    const bool protect = options->has("protect");
    // Read even without --protect, so that a malformed or contradictory passphrase option is
    // reported as such before the check below complains that --protect is missing.
    auto source = passphrase_source(*options);
    if (!source.ok()) return usage_error(c, source.error());
    // Without this check a user who named a passphrase but forgot --protect would end up with a
    // plain key file and no sign of it.
    if (!protect && (options->has("passphrase-fd") || options->has("passphrase-env")))
        return usage_error(c, Error::msg(k_passphrase_without_protect));
    // For commands that read a key "-" means standard input. Here the value is the place to write
    // to, and without this check it would be taken as a file named "-".
    if (*secret == "-") return usage_error(c, Error::msg(k_keygen_to_stdin));

    // The key exists only in memory until one of the two writes below. A failed passphrase or a
    // failed sealing step returns before that and leaves no file behind.
    auto key = SigningKey::generate();
    if (!key.ok()) return failure(c, key.error());
    if (protect) {
        auto passphrase = read_passphrase(*source, true);
        if (!passphrase.ok()) return failure(c, passphrase.error());
        // Seals the key into the text of a protected file. The derivation limits are chosen at
        // creation time; load_secret passes none when it opens such a file, because the file
        // states its own.
        auto text = protected_key_text(*key, passphrase->view(), default_kdf_limits());
        if (!text.ok()) return failure(c, text.error());
        auto saved = SigningKey::write_new_key_file(path_of(*secret), *text);
        if (!saved.ok()) return failure(c, saved.error());
    } else {
        // The plain form needs no text prepared here; the key writes itself. As in the protected
        // branch, the target has to be a new file.
        auto saved = key->save_new(path_of(*secret));
        if (!saved.ok()) return failure(c, saved.error());
    }
    // Printed last, so a public key on standard output means that the matching secret key file has
    // been written. A script can capture it and rely on the exit code.
    c.out << key->public_hex() << '\n';
    return k_exit_ok;
}

int cmd_pubkey(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"secret"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, {}}, k_pubkey_help, code);
    if (!options) return code;
    // Checked apart from secret_text so that a missing option exits with 2. Errors from
    // secret_text itself, such as an unreadable file, exit with 1.
    if (auto secret = options->required("secret"); !secret.ok()) return usage_error(c, secret.error());
    auto text = secret_text(*options);
    if (!text.ok()) return failure(c, text.error());
    // A protected file states its public key: no passphrase is needed for it.
    auto key = is_protected_key_text(text->first.view()) ? protected_public_key(text->first.view(), text->second)
                                                         : [&]() -> Result<std::string> {
        // The lambda gives the macro a function returning Result to leave from, since cmd_pubkey
        // returns int. The opened key is local to it, so just the public hex text gets out.
        KBO_TRY_ASSIGN(const SigningKey plain, SigningKey::from_plain_text(text->first, text->second));
        return plain.public_hex();
    }();
    if (!key.ok()) return failure(c, key.error());
    c.out << *key << '\n';
    return k_exit_ok;
}

// Reports on standard output as indented JSON, with "ok" first (true unless the report
// says otherwise); texts that are not UTF-8 are repaired.
void print_json(const Context& c, const nlohmann::ordered_json& j) {
    // A new object is built because ordered_json prints keys in the order of insertion: inserting
    // "ok" first puts it at the top wherever, or whether, the caller set it. The loop then skips
    // the caller's own "ok" and copies the rest in order.
    nlohmann::ordered_json report;
    // The verify reports set "ok" themselves, since they can print a complete report and still
    // fail. Reports that leave it out are printed after success, so true is the default.
    report["ok"] = j.contains("ok") ? j["ok"] : nlohmann::ordered_json(true);
    for (const auto& [name, value] : j.items())
        if (name != "ok") report[name] = value;
    c.out << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Adds up files, not distinct contents: two paths holding the same 10-byte content count as 20
// bytes although they share one object. The sum is therefore the installed size and can exceed
// what is stored or downloaded.
uint64_t release_bytes(const Manifest& m) {
    uint64_t total = 0;
    for (const Entry& e : m.files) total += e.size;  // validate_manifest bounds it to 8 GiB
    return total;
}

// The description of a release shared by the JSON reports of publish, renew, sign, commit, push,
// show and verify. A key renamed or added here changes all of them, and the order of the
// assignments is the order of the output.
nlohmann::ordered_json release_json(const ReleaseId& id, const Manifest& m) {
    nlohmann::ordered_json j;
    j["channel"] = m.channel;
    j["version"] = id.version;
    j["manifest_sha256"] = id.sha256;
    j["issued_at"] = m.issued_at;
    j["expires_at"] = m.expires_at;
    j["files"] = m.files.size();
    j["bytes"] = release_bytes(m);
    return j;
}


// The validity window from --issued-at and --valid-days or --expires-at.
Status validity(const Options& o, uint64_t now, uint64_t& issued, uint64_t& expires) {
    // Results go out through the two references. Issued may already be set when a later check
    // fails, so callers must not use either value after an error; both callers drop the request in
    // that case.
    KBO_TRY(o.exclusive("valid-days", "expires-at"));
    // The three numbers are parsed before one is used, so a malformed --valid-days is reported
    // whatever the other options say.
    KBO_TRY_ASSIGN(const auto issued_at, o.number("issued-at"));
    KBO_TRY_ASSIGN(const auto expires_at, o.number("expires-at"));
    KBO_TRY_ASSIGN(const auto valid_days, o.number("valid-days"));
    issued = issued_at.value_or(now);
    // An explicit end of validity is taken as it is and needs no arithmetic, so the day and
    // overflow checks below apply to the computed end alone.
    if (expires_at) {
        expires = *expires_at;
        return ok();
    }
    // Zero days is refused below because the window would end at the moment it begins.
    const uint64_t days = valid_days.value_or(k_default_valid_days);
    // Beyond 365 days the launcher's own rule speaks; the bound here only keeps the
    // arithmetic from overflowing.
    if (days == 0 || days > k_max_validity_seconds / k_seconds_per_day)
        return Error::msg(fill(k_valid_days_invalid, {std::to_string(days)}));
    // With the default of 30 days this is 30 * 86400 = 2592000 seconds, so a release issued at
    // 1000 ends at 2593000.
    const uint64_t period = days * k_seconds_per_day;
    // Compares by subtraction because the sum itself could wrap round to a small number. With a
    // period of 2592000, an issue time of UINT64_MAX - 2592000 still fits and gives UINT64_MAX;
    // one second later is refused.
    if (issued > UINT64_MAX - period) return Error::msg(fill(k_valid_days_invalid, {std::to_string(days)}));
    expires = issued + period;
    return ok();
}

// The launcher's key check; a key that is hex but no usable Ed25519 key is named in
// English, with the launcher's own text as the cause.
Result<VerifyingKey> checked_public_key(std::string_view hex) {
    // Two kinds of failure are told apart by the innermost error. Text that is not proper hex
    // keeps the launcher's message alone; hex that forms no usable key gets the wrapper that
    // points to "kbo-release pubkey".
    auto key = VerifyingKey::from_hex(hex);
    if (!key.ok() && key.error().innermost() != k_ed25519_key_not_hex)
        return std::move(key).error().context(k_public_key_unusable, {hex});
    return key;
}

// Gives back a parsed key, so a caller that gets a value can verify with it directly. Because
// errors arise while options are read, a mistyped key is found before the feed is opened.
Result<VerifyingKey> public_key_option(const Options& o) {
    KBO_TRY_ASSIGN(const std::string hex, o.required("public-key"));
    return checked_public_key(hex);
}

// Converts the text and nothing more: whether the folder exists is left to the command, since
// publish may create it while gc and index require it.
Result<fs::path> feed_option(const Options& o) {
    KBO_TRY_ASSIGN(const std::string feed, o.required("feed"));
    return path_of(feed);
}

// Runs `work` on a feed folder that exists, holding the feed's lock while it runs.
template <typename Work>
auto on_locked_feed(const fs::path& feed, Work&& work) -> decltype(work()) {
    // Checked before locking, so a mistyped feed path is reported as such and not as a lock
    // problem. The return type is that of work, which has to be a Result or Status so that these
    // errors can be returned through it.
    KBO_TRY(check_dir(feed));
    // The lock needs a name: it then lives until the function returns, after work has produced its
    // result. An unnamed temporary would release the lock before work began.
    KBO_TRY_ASSIGN(const InstanceLock lock, lock_feed(feed));
    return work();
}

// Turns the options of publish into a request without opening the release, the feed or the key.
// The caller reports each error from here as a usage error, so a check that needs the file system
// belongs after this function.
Result<PublishRequest> publish_args(const Options& o, uint64_t now) {
    PublishRequest r;
    KBO_TRY_ASSIGN(const std::string release, o.required("release"));
    KBO_TRY_ASSIGN(r.feed, feed_option(o));
    KBO_TRY_ASSIGN(r.channel, channel_option(o));
    // Equal answers mean both options or neither, and each case is wrong. From here on a missing
    // --version implies --next-version.
    if (o.has("version") == o.has("next-version")) return Error::msg(k_version_choice);
    // The two ways of publishing need opposite options: an unsigned run takes a public key and no
    // secret, a signed run takes a secret and no public key. Naming the wrong one is an error, so
    // it cannot be overlooked.
    if (o.has("unsigned")) {
        if (o.has("secret")) return Error::msg(k_unsigned_no_secret);
        // The parsed key is discarded; the call is here for its error. cmd_publish parses the
        // option again and dereferences the result without a test, which depends on this line.
        KBO_TRY(public_key_option(o));
    } else {
        if (o.has("public-key")) return Error::msg(k_public_key_only_unsigned);
        // Both calls are made for their errors alone, so that a missing --secret or a bad
        // passphrase option exits with 2 before load_secret reads anything.
        KBO_TRY(o.required("secret"));
        KBO_TRY(passphrase_source(o));
    }
    KBO_TRY_ASSIGN(const auto version, o.number("version"));
    // Refused when given explicitly. The request does hold 0 as its version when --next-version is
    // used, and version_choice then tells that the number is still to be determined.
    if (version && *version == 0) return Error::msg(k_version_zero);
    r.release = path_of(release);
    r.version_choice = version ? VersionChoice::Given : VersionChoice::Next;
    r.version = version.value_or(0);
    // Stays an optional: without --remote there is no address, and no remote release for the
    // version to be compared with.
    r.remote_url = o.get("remote");
    KBO_TRY_ASSIGN(r.renew_within_days, o.number("renew-if-expiring"));
    // Zero days is accepted here, unlike for --valid-days: it asks for a renewal once the release
    // has expired, without any lead time. The upper bound is the longest validity expressed in
    // days.
    if (r.renew_within_days && *r.renew_within_days > k_max_validity_seconds / k_seconds_per_day)
        return Error::msg(k_renew_days_invalid, {std::to_string(*r.renew_within_days)});
    if (o.has("replace") && !o.has("unsigned")) return Error::msg(k_replace_without_unsigned);
    // Reached with --replace only if --unsigned is also given, because of the line above. Without
    // --replace a waiting request is kept, which protects one that may already be out for signing.
    r.waiting = o.has("replace") ? WaitingRequest::Replace : WaitingRequest::Keep;
    r.now = now;
    // The same now that is stored in the request serves as the default issue time, so the window
    // and later comparisons start from one reading of the clock.
    KBO_TRY(validity(o, now, r.issued_at, r.expires_at));
    return r;
}

// The text report shared by publish, renew, sign and commit. It ends with a complete line, so a
// caller can append lines of its own, as cmd_sign does with the path of the signature.
void print_release(const Context& c, std::string_view headline, const PublishResult& r) {
    const Manifest& m = r.manifest;
    c.out << headline << '\n'
          << "  manifest sha256: " << r.id.sha256 << '\n'
          << "  files:           " << m.files.size() << " (" << format_bytes(r.bytes) << ")";
    // Counts are shown when something was written or kept. They are left out after an unchanged
    // run, where nothing was done, and where both are zero. The same holds for the chunk indexes
    // below.
    if (!r.unchanged && (r.objects_written != 0 || r.objects_kept != 0))
        c.out << "; objects written " << r.objects_written << ", kept " << r.objects_kept;
    if (!r.unchanged && (r.indexes_written != 0 || r.indexes_kept != 0))
        c.out << "; chunk indexes written " << r.indexes_written << ", kept " << r.indexes_kept;
    c.out << '\n' << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at) << '\n';
}

// One shape for publish, renew and commit, built on release_json so that the fields of the release
// stay the same everywhere.
nlohmann::ordered_json result_json(const PublishResult& r, std::string_view feed_or_request) {
    nlohmann::ordered_json j = release_json(r.id, r.manifest);
    j["unchanged"] = r.unchanged;
    j["objects_written"] = r.objects_written;
    j["objects_kept"] = r.objects_kept;
    j["chunk_indexes_written"] = r.indexes_written;
    j["chunk_indexes_kept"] = r.indexes_kept;
    // The key follows the result while the text comes from the caller, so the two have to match.
    // cmd_publish picks its text by the same test of r.request; cmd_renew and cmd_commit pass the
    // feed.
    j[r.request ? "request" : "feed"] = std::string(feed_or_request);
    return j;
}

// Signed and unsigned publishing share the parsing, the checks and the report. They differ in one
// step: prepare_release gets the public key, while publish_release gets the secret key and signs.
int cmd_publish(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"release",    "feed",       "channel",      "version",
                                                    "secret",     "public-key", "valid-days",   "expires-at",
                                                    "issued-at",  "passphrase-fd", "passphrase-env", "remote", "renew-if-expiring"};
    static constexpr std::string_view k_flags[] = {"next-version", "unsigned", "replace", "json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_publish_help, code);
    if (!options) return code;
    // The clock is read from the environment passed to run_tool, so a caller can fix the time for
    // a whole run.
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    auto parsed = publish_args(*options, *now);
    if (!parsed.ok()) return usage_error(c, parsed.error());

    // A placeholder, since the real value comes from one of the two branches. Each of them assigns
    // it or returns before it is tested.
    Result<PublishResult> published = Error::msg("");
    if (options->has("unsigned")) {
        // The key option is dereferenced without a test because publish_args has already parsed
        // the same text and returned an error if it was bad.
        published = prepare_release(*parsed, *public_key_option(*options), progress_style(c.env), c.err);
    } else {
        // The key is loaded after the options have passed, so a user is not asked for a passphrase
        // only to learn that another option was wrong.
        auto key = load_secret(*options);
        if (!key.ok()) return failure(c, key.error());
        published = publish_release(*parsed, *key, progress_style(c.env), c.err);
    }
    if (!published.ok()) return failure(c, published.error());
    const PublishResult& r = *published;
    const std::string feed = display_path(parsed->feed);
    // A prepared release is reported by the path of its request file, which is what has to be
    // taken to the signing machine. Otherwise the feed folder is named.
    const std::string where = r.request ? display_path(*r.request) : feed;
    if (options->has("json")) {
        print_json(c, result_json(r, where));
        return k_exit_ok;
    }
    const std::string release = "release " + std::to_string(r.id.version) + " of channel \"" + r.manifest.channel + "\"";
    // Tested before the request, so a run that changed nothing says so and does not tell the user
    // to sign something again.
    if (r.unchanged) {
        print_release(c, "Unchanged: " + feed + " already holds " + release + " with these files", r);
    } else if (r.request) {
        print_release(c, "Prepared " + release + " for signing: " + where, r);
        c.out << "Sign it with \"kbo-release sign --request FILE --secret KEY\", then make it live with\n"
                 "\"kbo-release commit\" (see \"kbo-release commit --help\").\n";
    } else {
        print_release(c, "Published " + release + " to " + feed, r);
    }
    return k_exit_ok;
}

// Needs no release folder and no version option: the files come from the feed's live release.
// Apart from that it follows cmd_publish in its order of clock, options, key, work and report.
int cmd_renew(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed",      "channel",   "secret",        "valid-days",
                                                    "expires-at", "issued-at", "passphrase-fd", "passphrase-env"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_renew_help, code);
    if (!options) return code;
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    RenewRequest request;
    // The lambda exists so that the KBO_TRY macros can return a Status; cmd_renew returns int. It
    // fills request in place, and request is used only after parsed has been found good.
    auto parsed = [&]() -> Status {
        KBO_TRY_ASSIGN(request.feed, feed_option(*options));
        KBO_TRY_ASSIGN(request.channel, channel_option(*options));
        KBO_TRY(options->required("secret"));
        // Called for its error alone; load_secret works out the source again when the key turns
        // out to be protected.
        KBO_TRY(passphrase_source(*options));
        request.now = *now;
        return validity(*options, *now, request.issued_at, request.expires_at);
    }();
    if (!parsed.ok()) return usage_error(c, parsed.error());
    auto key = load_secret(*options);
    if (!key.ok()) return failure(c, key.error());
    auto renewed = renew_release(request, *key, progress_style(c.env), c.err);
    if (!renewed.ok()) return failure(c, renewed.error());
    const std::string feed = display_path(request.feed);
    if (options->has("json")) {
        // Has the same shape as the report of publish, so a pipeline can read both with the same
        // code.
        print_json(c, result_json(*renewed, feed));
        return k_exit_ok;
    }
    print_release(c,
                  "Renewed: " + feed + " holds the same files as release " + std::to_string(renewed->id.version) +
                      " of channel \"" + renewed->manifest.channel + "\"",
                  *renewed);
    return k_exit_ok;
}

// Works from the request file and the key alone, without a feed folder. The options are checked
// first, then the request, then the key is opened, and the signature file is written as the last
// step.
int cmd_sign(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"request", "secret", "out", "passphrase-fd", "passphrase-env"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_sign_help, code);
    if (!options) return code;
    auto request = options->required("request");
    if (!request.ok()) return usage_error(c, request.error());
    if (auto secret = options->required("secret"); !secret.ok()) return usage_error(c, secret.error());
    // Checked now so that a bad passphrase option exits with 2; otherwise it would surface inside
    // load_secret and exit with 1.
    if (auto source = passphrase_source(*options); !source.ok()) return usage_error(c, source.error());
    const fs::path request_file = path_of(*request);
    // The suffix is appended to the whole native name, not put in place of the extension, so
    // requests/7.json gives requests/7.json.sig. Working on the native string avoids converting
    // the path to UTF-8 and back.
    const fs::path out = options->has("out") ? path_of(*options->get("out")) : fs::path(request_file.native() + platform::utf8_to_native(".sig"));
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());

    // Gathers the steps that can fail into one Result, so each early return ends in the single
    // failure call below, where the note that nothing was signed is added.
    auto signed_request = [&]() -> Result<PublishResult> {
        KBO_TRY_ASSIGN(platform::File file, open_checked(request_file));
        // The file is opened once and the open handle is read, with the size limit of a manifest.
        // The bytes that are checked below are then the very bytes that get signed.
        KBO_TRY_ASSIGN(std::string bytes, read_limited(std::move(file), k_max_manifest_bytes));
        // Parsing comes first because the later checks need the fields. A file that does not parse
        // gets the message that it is no signing request, with the parser's error as the cause.
        auto manifest = parse_manifest(bytes);
        if (!manifest.ok()) return std::move(manifest).error().context(k_not_a_request);
        // sign has no --channel option, so the manifest is checked against the channel it names
        // itself. The report prints that channel, and the operator compares it with the one
        // intended.
        auto valid = validate_manifest(*manifest, manifest->channel);
        // The time window is tested only once the rules of the manifest hold; otherwise the first
        // error is kept. Both kinds leave through launcher_refusal.
        if (valid.ok()) valid = check_time_window(*manifest, *now);
        if (!valid.ok()) return launcher_refusal(std::move(valid).error());
        // Opened only after the request has passed, so a passphrase is not asked for a request
        // that would be refused anyway.
        KBO_TRY_ASSIGN(const SigningKey key, load_secret(*options));
        KBO_TRY_ASSIGN(const VerifyingKey verifying, key.verifying_key());
        // Signs the bytes as they were read. Writing the parsed manifest out again could change
        // its spacing or key order, and the signature would no longer fit the request file.
        std::string signature = key.sign(bytes);
        // The launcher's own check of what was just signed.
        KBO_TRY_ASSIGN(VerifiedManifest verified, verify_manifest(bytes, signature, verifying, manifest->channel));
        // Follows the verification above, so a signature that does not verify is not written. The
        // feed is untouched; bringing the signature there is the task of commit.
        KBO_TRY(write_atomic(out, signature));
        PublishResult r;
        r.id = verified.id;
        // The manifest is moved out of verified, so the next line has to take the size from
        // r.manifest and not from verified.manifest.
        r.manifest = std::move(verified.manifest);
        r.bytes = release_bytes(r.manifest);
        return r;
    }();
    if (!signed_request.ok()) return failure(c, signed_request.error().context(k_nothing_signed));
    const PublishResult& r = *signed_request;
    if (options->has("json")) {
        // Uses release_json and not result_json, because signing writes no objects and touches no
        // feed, which leaves the other fields without meaning here.
        nlohmann::ordered_json j = release_json(r.id, r.manifest);
        j["signature"] = display_path(out);
        print_json(c, j);
        return k_exit_ok;
    }
    print_release(c, "Signed release " + std::to_string(r.id.version) + " of channel \"" + r.manifest.channel + "\"", r);
    c.out << "  signature:       " << display_path(out) << '\n';
    return k_exit_ok;
}

// The second half of an unsigned publish. It handles public material only: the request, its
// signature and the public key, so the secret key need not be on this machine.
int cmd_commit(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed", "request", "signature", "public-key", "channel"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_commit_help, code);
    if (!options) return code;
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    CommitRequest request;
    // An optional because the key gets its value inside the lambda below. It is filled whenever
    // parsed is good, which the dereference in the commit_release call relies on.
    std::optional<VerifyingKey> key;
    auto parsed = [&]() -> Status {
        KBO_TRY_ASSIGN(request.feed, feed_option(*options));
        // Both paths are collected as text and converted once the options have been read. The
        // files themselves are opened later, so a missing file is a failure and not a usage error.
        KBO_TRY_ASSIGN(const std::string request_file, options->required("request"));
        KBO_TRY_ASSIGN(const std::string signature, options->required("signature"));
        KBO_TRY_ASSIGN(key, public_key_option(*options));
        KBO_TRY_ASSIGN(request.channel, channel_option(*options));
        request.request = path_of(request_file);
        request.signature = path_of(signature);
        request.now = *now;
        return ok();
    }();
    if (!parsed.ok()) return usage_error(c, parsed.error());
    auto committed = commit_release(request, *key, progress_style(c.env), c.err);
    if (!committed.ok()) return failure(c, committed.error());
    const std::string feed = display_path(request.feed);
    if (options->has("json")) {
        print_json(c, result_json(*committed, feed));
        return k_exit_ok;
    }
    const std::string release = "release " + std::to_string(committed->id.version) + " of channel \"" +
                                committed->manifest.channel + "\"";
    // Builds one of two sentences from shared pieces: "Unchanged: FEED already holds release 7 of
    // channel ..." or "Published release 7 of channel ... to FEED". The feed's name comes first in
    // one and last in the other, hence two tests of the same flag.
    print_release(c, (committed->unchanged ? "Unchanged: " + feed + " already holds " : "Published ") + release +
                         (committed->unchanged ? "" : " to " + feed),
                  *committed);
    return k_exit_ok;
}

// Removes nothing itself: it settles how many releases to keep and whether to remove at all, runs
// gc_feed under the feed lock and reports the counts.
int cmd_gc(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed", "keep"};
    static constexpr std::string_view k_flags[] = {"dry-run", "json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_gc_help, code);
    if (!options) return code;
    fs::path feed;
    uint64_t keep = 0;
    auto parsed = [&]() -> Status {
        KBO_TRY_ASSIGN(feed, feed_option(*options));
        // Makes a missing --keep an error before its number is read, so n holds a value when it is
        // dereferenced below. There is no default, because the number decides what is deleted.
        KBO_TRY(options->required("keep"));
        KBO_TRY_ASSIGN(const auto n, options->number("keep"));
        // Zero is refused here, before the feed is locked, since the live release has to remain in
        // any case.
        if (*n == 0) return Error::msg(k_keep_zero);
        keep = *n;
        return ok();
    }();
    if (!parsed.ok()) return usage_error(c, parsed.error());
    const GcMode mode = options->has("dry-run") ? GcMode::DryRun : GcMode::Remove;
    // The lock is taken for a dry run as well, so the report describes a feed that no other run
    // holding the lock is changing at that moment.
    auto done = on_locked_feed(feed, [&] { return gc_feed(feed, keep, mode); });
    if (!done.ok()) return failure(c, done.error().context(fill(k_gc_stopped, {display_path(feed)})));
    const GcReport& r = *done;
    if (options->has("json")) {
        nlohmann::ordered_json j;
        j["feed"] = display_path(feed);
        j["dry_run"] = mode == GcMode::DryRun;
        // Set to an empty array first: if the loop adds nothing, the report shows [] and not null,
        // so readers can treat the field as a list.
        j["kept"] = nlohmann::ordered_json::array();
        // A braced list of pairs whose first parts are strings becomes a JSON object in this
        // library, so each release appears as {"version": ..., "manifest_sha256": ...}.
        for (const ReleaseId& id : r.kept) j["kept"].push_back({{"version", id.version}, {"manifest_sha256", id.sha256}});
        j["dropped"] = r.dropped;
        j["objects_removed"] = r.objects_removed;
        j["bytes_removed"] = r.bytes_removed;
        j["signatures_removed"] = r.signatures_removed;
        j["chunk_indexes_removed"] = r.indexes_removed;
        j["temporary_files_removed"] = r.temp_removed;
        j["stale_requests_removed"] = r.stale_requests_removed;
        print_json(c, j);
        return k_exit_ok;
    }
    // The same counts serve both modes; just the verb tells whether the files are gone.
    const std::string verb = mode == GcMode::DryRun ? "would remove" : "removed";
    c.out << "Feed " << display_path(feed) << ": kept " << r.kept.size() << " release" << (r.kept.size() == 1 ? "" : "s");
    // The first version opens the bracket and the later ones add a comma, so versions 7 and 6
    // print as " (7, 6)". With an empty list neither the opening nor the closing bracket is
    // printed.
    for (size_t i = 0; i < r.kept.size(); ++i) c.out << (i == 0 ? " (" : ", ") << r.kept[i].version;
    c.out << (r.kept.empty() ? "" : ")") << '\n'
          << "  " << verb << ": " << r.dropped.size() << " release records, " << r.signatures_removed << " signatures, "
          << r.objects_removed << " objects (" << format_bytes(r.bytes_removed) << "), " << r.indexes_removed
          << " chunk indexes, " << r.temp_removed.size() << " temporary files, "
          << r.stale_requests_removed.size() << " stale signing requests\n";
    return k_exit_ok;
}

// The parts of a push in the order they went up.
void print_uploaded(const Context& c, const std::vector<std::string>& uploaded) {
    // The parts "objects" and "signatures" would print as "objects, then signatures". An empty
    // list prints nothing, and the caller adds the line break.
    for (size_t i = 0; i < uploaded.size(); ++i) c.out << (i == 0 ? "" : ", then ") << uploaded[i];
}

// Collects a PushRequest in three stages: the options, the clock and the rclone program. push_feed
// then does the checking and uploading, and what follows is reporting.
int cmd_push(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed", "to", "public-key", "channel", "rclone", "url"};
    static constexpr std::string_view k_flags[] = {"json", "force", "dry-run"};
    int code = 0;
    // The third value lets the command accept words after "--". They come back from rest() and are
    // handed to rclone; the other commands leave this value out.
    auto options = options_or_exit(c, args, {k_values, k_flags, true}, k_push_help, code);
    if (!options) return code;
    PushRequest request;
    std::optional<VerifyingKey> key;
    auto parsed = [&]() -> Status {
        KBO_TRY_ASSIGN(request.feed, feed_option(*options));
        KBO_TRY_ASSIGN(request.remote, options->required("to"));
        KBO_TRY_ASSIGN(request.channel, channel_option(*options));
        KBO_TRY_ASSIGN(key, public_key_option(*options));
        // The option can be present with an empty value, which names no destination. It is then
        // reported in the words used for a missing option.
        if (request.remote.empty()) return Error::msg(fill(k_option_missing, {"to"}));
        request.url = options->get("url");
        // Refusing a rollback is the default. --force has to be given for a push that puts a lower
        // release, or another manifest of the same version, on the remote.
        request.rollback = options->has("force") ? Rollback::Allow : Rollback::Refuse;
        request.mode = options->has("dry-run") ? PushMode::DryRun : PushMode::Upload;
        request.rclone_options = options->rest();
        return ok();
    }();
    if (!parsed.ok()) return usage_error(c, parsed.error());
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    request.now = *now;
    // A program named by the user is taken as given, without a search. Otherwise the search
    // through PATH has to succeed before the push begins, for a dry run as well, because reading
    // the remote may need rclone too.
    if (options->has("rclone")) {
        request.rclone = path_of(*options->get("rclone"));
    } else {
        auto found = platform::find_program(k_rclone);
        if (!found.ok()) return failure(c, found.error().context(k_rclone_missing));
        request.rclone = *found;
    }
    // With --json the progress display is switched off entirely, as the help text promises.
    const ProgressStyle style = options->has("json") ? ProgressStyle::Silent : progress_style(c.env);
    auto pushed = push_feed(request, *key, style, c.err);
    if (!pushed.ok()) return failure(c, pushed.error());
    // A reference into pushed, which stays in scope to the end of the function. It describes the
    // feed's release, while remote_before describes what the remote offered earlier.
    const VerifiedManifest& live = pushed->checked.release;
    const bool dry = request.mode == PushMode::DryRun;
    if (options->has("json")) {
        nlohmann::ordered_json j = release_json(live.id, live.manifest);
        j["feed"] = display_path(request.feed);
        j["remote"] = request.remote;
        j["dry_run"] = dry;
        // The key is present in both cases: null means that the remote had no release. A reader
        // can tell a first push from an update without testing for a missing key.
        if (pushed->remote_before) {
            j["remote_before"] = {{"version", pushed->remote_before->version},
                                  {"manifest_sha256", pushed->remote_before->sha256}};
        } else {
            j["remote_before"] = nullptr;
        }
        j["uploaded"] = pushed->uploaded;
        j["objects_checked"] = pushed->objects_checked;
        j["repaired"] = pushed->repaired;
        print_json(c, j);
        return k_exit_ok;
    }
    // In a dry run uploaded lists what would have gone up, so it gets its own wording and the
    // counts of checked objects are left out.
    if (dry) {
        c.out << "Dry run: release " << live.id.version << " of channel \"" << live.manifest.channel << "\" from "
              << display_path(request.feed) << " to " << request.remote << "; nothing was uploaded\n"
              << "  remote offers:   "
              << (pushed->remote_before ? "release " + std::to_string(pushed->remote_before->version) : "no release")
              << '\n' << "  would upload:    what rclone listed above, from ";
        print_uploaded(c, pushed->uploaded);
        c.out << '\n';
        return k_exit_ok;
    }
    // A repaired object is worth a notice but is no failure: the message goes to the error stream
    // and the exit code stays 0.
    for (const std::string& name : pushed->repaired)
        c.err << k_tool << ' ' << c.command << ": the remote's " << name << " was wrong; uploaded again\n";
    c.out << "Pushed release " << live.id.version << " of channel \"" << live.manifest.channel << "\" from "
          << display_path(request.feed) << " to " << request.remote << '\n'
          << "  manifest sha256: " << live.id.sha256 << '\n'
          << "  uploaded:        ";
    print_uploaded(c, pushed->uploaded);
    c.out << '\n' << "  checked:         " << pushed->objects_checked << " objects downloaded from the remote, "
          << pushed->repaired.size() << " uploaded again\n";
    return k_exit_ok;
}

// The feed as it is: live release, records, requests, leftovers. Nothing is verified.
struct FeedOverview {
    // Empty when the feed has no manifest.json, as in a new feed with nothing published or with a
    // first release still waiting for its signature.
    std::optional<RecordedRelease> live;
    // Says that a signature file with the right name is there, not that it verifies. It stays
    // false when there is no live release.
    bool live_signature_present = false;
    std::vector<RecordedRelease> records;
    // Prepared releases whose signature is awaited. Their objects count as used, so preparing a
    // release does not make its files look like leftovers.
    std::vector<RecordedRelease> requests;
    FeedInventory inventory;
    std::vector<std::string> unused;
};

// Gathers the overview for both show and verify. A part that cannot be read fails the whole, so
// callers never see a half-filled one.
Result<FeedOverview> overview_of(const fs::path& feed) {
    FeedOverview o;
    KBO_TRY_ASSIGN(o.inventory, list_feed(feed));
    KBO_TRY_ASSIGN(o.live, read_live_release(feed));
    KBO_TRY_ASSIGN(o.records, read_release_records(feed));
    KBO_TRY_ASSIGN(o.requests, read_requests(feed));
    // Starts with a copy of the records, which must stay as they are for the report, and adds the
    // requests and the live release. An object is unused if none of these needs it.
    std::vector<RecordedRelease> users = o.records;
    users.insert(users.end(), o.requests.begin(), o.requests.end());
    if (o.live) {
        // The live release is added separately because it may have no record; without this its
        // objects could be listed as unused.
        users.push_back(*o.live);
        const auto& sigs = o.inventory.signatures;
        // Signatures are listed by the SHA-256 of the manifest they belong to, so comparing that
        // id is enough and no file is opened.
        o.live_signature_present = std::find(sigs.begin(), sigs.end(), o.live->id.sha256) != sigs.end();
    }
    o.unused = unused_objects(o.inventory, users);
    return o;
}

nlohmann::ordered_json overview_json(const FeedOverview& o) {
    nlohmann::ordered_json j;
    if (o.live) {
        j["live"] = release_json(o.live->id, o.live->manifest);
        j["live"]["signature_present"] = o.live_signature_present;
    } else {
        // An explicit null keeps the key in the report, which lets a reader distinguish an empty
        // feed from a report without the field.
        j["live"] = nullptr;
    }
    // Starting from an empty array makes a feed without records print [] and not null; the
    // requests below are treated alike.
    j["releases"] = nlohmann::ordered_json::array();
    for (const RecordedRelease& r : o.records) j["releases"].push_back(release_json(r.id, r.manifest));
    j["requests"] = nlohmann::ordered_json::array();
    for (const RecordedRelease& r : o.requests) {
        nlohmann::ordered_json request = release_json(r.id, r.manifest);
        // Staleness depends on the live release as well as on the request, so it is worked out
        // here and not stored with the request.
        request["stale"] = is_stale_request(r, o.live);
        j["requests"].push_back(std::move(request));
    }
    j["objects"] = o.inventory.objects.size();
    j["signatures"] = o.inventory.signatures.size();
    j["chunk_indexes"] = o.inventory.chunk_indexes.size();
    j["unused_objects"] = o.unused;
    j["temporary_files"] = o.inventory.temp_files;
    return j;
}

// Shared by show and verify, whose text reports end with the same remarks. Neither command lets
// leftovers change its exit code.
void print_leftovers(const Context& c, const FeedOverview& o) {
    if (!o.unused.empty())
        c.out << "  unused objects:  " << o.unused.size() << " used by no release on record (\"kbo-release gc\" removes them)\n";
    for (const std::string& temp : o.inventory.temp_files)
        c.out << "  temporary file:  " << temp << " (left by an interrupted run; never uploaded; \"kbo-release gc\" removes it)\n";
}

// Describes and does not judge: it takes no key, and an expired release or a missing signature is
// shown while the exit code stays 0. Only a feed that cannot be read makes it fail.
int cmd_show(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_show_help, code);
    if (!options) return code;
    auto feed_path = feed_option(*options);
    if (!feed_path.ok()) return usage_error(c, feed_path.error());
    // A reference into feed_path, which remains in scope for the rest of the function.
    const fs::path& feed = *feed_path;
    auto overview = overview_of(feed);
    if (!overview.ok()) return failure(c, overview.error().context(fill(k_feed_unreadable, {display_path(feed)})));
    const FeedOverview& o = *overview;
    if (options->has("json")) {
        nlohmann::ordered_json j;
        j["feed"] = display_path(feed);
        // Merges the overview into the object that already holds "feed", so the folder's name is
        // printed ahead of the other fields.
        j.update(overview_json(o));
        print_json(c, j);
        return k_exit_ok;
    }
    c.out << "Feed " << display_path(feed) << " (not verified; \"kbo-release verify\" checks it)\n";
    if (o.live) {
        const Manifest& m = o.live->manifest;
        c.out << "  live:            release " << m.version << " of channel \"" << m.channel << "\", "
              << m.files.size() << " files (" << format_bytes(release_bytes(m)) << ")"
              << (o.live_signature_present ? "" : ", its signature is missing") << '\n'
              << "  manifest sha256: " << o.live->id.sha256 << '\n'
              << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at) << '\n';
    } else {
        c.out << "  live:            none (no manifest.json)\n";
    }
    c.out << "  releases:        " << o.records.size() << " on record";
    for (size_t i = 0; i < o.records.size(); ++i) c.out << (i == 0 ? " (" : ", ") << o.records[i].id.version;
    c.out << (o.records.empty() ? "" : ")") << '\n';
    for (const RecordedRelease& r : o.requests) {
        if (is_stale_request(r, o.live)) {
            // Reads o.live without a test, so is_stale_request must answer true only when there is
            // a live release to compare with.
            c.out << "  request:         release " << r.id.version << " is stale: release " << o.live->id.version
                  << " is live, so it can never be committed (\"kbo-release gc\" removes it)\n";
        } else {
            c.out << "  request:         release " << r.id.version << " waits for its signature\n";
        }
    }
    c.out << "  objects:         " << o.inventory.objects.size() << ", signatures: " << o.inventory.signatures.size()
          << ", chunk indexes: " << o.inventory.chunk_indexes.size() << '\n';
    print_leftovers(c, o);
    return k_exit_ok;
}

// What a check of a release comes to: anything wrong fails it; a clean release that ends
// within --warn-expiring days passes with a warning.
struct Verdict {
    // Zero once the release has expired; the value does not go negative and does not tell how long
    // ago that was.
    uint64_t seconds_left = 0;
    // Can be true only if --warn-expiring was given. It is reported even when the check failed,
    // although the exit code then speaks of the failure.
    bool expiring = false;
    int exit_code = k_exit_ok;
};

// Shared by the folder and the remote check, so both judge alike. The caller decides what clean
// means and includes the validity window in it, since this function does not fail a release for
// having expired.
Verdict verdict_of(const Manifest& m, bool clean, std::optional<uint64_t> warn_days, uint64_t now) {
    Verdict v;
    // The comparison comes first because the numbers are unsigned: an end of 400 at time 1000
    // would otherwise wrap to a huge remainder. With an end of 1000 at time 400 the result is 600.
    v.seconds_left = m.expires_at > now ? m.expires_at - now : 0;
    // The comparison is strict: with one day asked for, 86399 seconds left count as expiring and
    // 86400 do not. Zero days therefore yields no warning. The product cannot overflow, because
    // cmd_verify limits the days beforehand.
    v.expiring = warn_days && v.seconds_left < *warn_days * k_seconds_per_day;
    // Failure outranks the warning: a feed that is both broken and close to its end exits with 1,
    // not 3.
    v.exit_code = !clean ? k_exit_failed : v.expiring ? k_exit_warning : k_exit_ok;
    return v;
}

// Writes to the error stream, and is called in JSON mode too, so standard output still holds
// nothing but the one object.
void print_problems(const Context& c, const std::vector<Error>& problems) {
    for (const Error& e : problems) c.err << k_tool << ' ' << c.command << ": " << e.render() << '\n';
}

// Starts as an empty array so that a clean feed reports [] and not null. The texts are the ones
// print_problems writes, without the tool's prefix.
nlohmann::ordered_json problems_json(const std::vector<Error>& problems) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const Error& e : problems) j.push_back(e.render());
    return j;
}

// Gives the text for a JSON field, not JSON itself: "ok", or the reason why the window does not
// hold now.
std::string window_json(const Status& window) { return window.ok() ? "ok" : window.error().render(); }

// The end of the text validity line: why the window does not hold now, if it does not.
std::string window_note(const Status& window) {
    return window.ok() ? "" : " (not now: " + window.error().render() + ")";
}

// The close of verify's text report, and its exit code.
int finish_verify(const Context& c, const Manifest& m, const Verdict& v, std::optional<uint64_t> warn_days) {
    // The callers print their JSON report and return before reaching this point, so c.report is
    // Text here and failure adds no JSON object.
    if (v.exit_code == k_exit_failed) return failure(c, Error::msg(k_feed_check_failed));
    c.out << "OK: an installation would update cleanly from this feed.\n";
    // warn_days may be dereferenced inside because verdict_of sets expiring only when it holds a
    // value. The warning goes to the error stream while the OK line above stays on standard
    // output.
    if (v.expiring) {
        c.err << k_tool << ' ' << c.command << ": warning: "
              << fill(k_expiring_soon, {format_utc(m.expires_at), std::to_string(*warn_days)}) << '\n';
    }
    return v.exit_code;
}

// verify --url: the live release and its objects as players download them.
int verify_remote(const Context& c, const Options& options, const std::string& url, const VerifyingKey& key,
                  const std::string& channel, std::optional<uint64_t> warn_days, std::optional<uint64_t> sample,
                  uint64_t now) {
    // Opening the address and reading its live release are preconditions: if one fails there is no
    // release to report on, and the run ends as a failure without a summary. Bad objects, in
    // contrast, are collected and reported together.
    auto remote = RemoteFeed::open(url);
    if (!remote.ok()) return failure(c, remote.error());
    auto live = remote->live_release(key, channel);
    if (!live.ok()) return failure(c, live.error());
    // Two levels of result meet here: an error means that the release could not be read or
    // verified, while a good but empty result means that the server has no manifest. Only after
    // both tests does **live reach the release.
    if (!*live) return failure(c, Error::msg(k_remote_no_release, {url}));
    const VerifiedManifest& release = **live;
    const Manifest& m = release.manifest;
    // Kept as a value and not returned at once, so that an expired release still has its objects
    // checked and the report shows both.
    const Status window = check_time_window(m, now);
    // Works on distinct contents, so a file that occurs under two paths is downloaded once. The
    // list holds pointers to entries and not copies, so the release has to stay alive while it is
    // used. --objects shortens the list.
    const std::vector<const Entry*> objects = distinct_objects(m, sample);
    std::vector<Error> bad;
    uint64_t bytes = 0;
    {
        // Totals the chosen objects and not the whole release, so the progress display and the
        // report match what is really downloaded.
        for (const Entry* e : objects) bytes += e->size;
        Progress progress(c.err, options.has("json") ? ProgressStyle::Silent : progress_style(c.env), "downloading",
                          objects.size(), bytes);
        for (const Entry* e : objects) {
            // A bad object is noted and the loop goes on, so one run names all the broken objects
            // among those chosen.
            if (auto checked = remote->check_object(*e); !checked.ok()) bad.push_back(std::move(checked).error());
            // Counted for failed objects too; otherwise the display would stop short of its total
            // after a failure.
            progress.advance(e->size);
            progress.file_done();
        }
        progress.finish();
    }
    // The validity window counts as well: a release whose objects are all right but which has
    // expired would not be installed, so it is not clean.
    const bool clean = window.ok() && bad.empty();
    const Verdict v = verdict_of(m, clean, warn_days, now);
    print_problems(c, bad);
    if (options.has("json")) {
        nlohmann::ordered_json j;
        // Set here because the default in print_json is true. A run that ends with the expiry
        // warning still reports "ok" as true, since the feed itself passed.
        j["ok"] = v.exit_code != k_exit_failed;
        j["url"] = url;
        j["clean"] = clean;
        j["release"] = release_json(release.id, m);
        j["time_window"] = window_json(window);
        j["seconds_left"] = v.seconds_left;
        j["expiring"] = v.expiring;
        j["objects_checked"] = objects.size();
        // Calls distinct_objects without a limit to get the full number. With --objects 5 on a
        // release of 40 objects the report says 5 checked and 40 in the release.
        j["objects_in_release"] = distinct_objects(m).size();
        j["bad_objects"] = problems_json(bad);
        // Added only on failure, so the presence of "error" agrees with "ok" being false.
        if (v.exit_code == k_exit_failed) j["error"] = k_feed_check_failed;
        j["exit_code"] = v.exit_code;
        print_json(c, j);
        return v.exit_code;
    }
    c.out << "Feed " << url << ": release " << m.version << " of channel \"" << m.channel << "\"\n"
          << "  manifest sha256: " << release.id.sha256 << '\n'
          << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at)
          << window_note(window) << '\n'
          << "  objects:         " << objects.size() << " of " << distinct_objects(m).size() << " downloaded ("
          << format_bytes(bytes) << "), " << bad.size() << " missing or wrong\n";
    return finish_verify(c, m, v, warn_days);
}

// One command with two sources. Options, clock and verdict are shared; with --url the rest happens
// in verify_remote, and with --feed the folder is read below.
int cmd_verify(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed", "url", "objects", "public-key", "channel", "warn-expiring"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_verify_help, code);
    if (!options) return code;
    fs::path feed;
    std::optional<VerifyingKey> key;
    std::string channel;
    std::optional<uint64_t> warn_days;
    std::optional<uint64_t> sample;
    auto parsed = [&]() -> Status {
        // Equal answers mean both sources or none. After this line the absence of --url implies
        // that --feed is present.
        if (options->has("feed") == options->has("url")) return Error::msg(k_verify_choice);
        // Limiting the objects makes sense for downloads; a folder is checked in full, so the
        // option is refused there and not ignored.
        if (options->has("objects") && !options->has("url")) return Error::msg(k_objects_without_url);
        KBO_TRY_ASSIGN(channel, channel_option(*options));
        KBO_TRY_ASSIGN(key, public_key_option(*options));
        KBO_TRY_ASSIGN(warn_days, options->number("warn-expiring"));
        KBO_TRY_ASSIGN(sample, options->number("objects"));
        // Besides rejecting odd values, this bound keeps the multiplication in verdict_of small:
        // 365 days are 31536000 seconds.
        if (warn_days && *warn_days > k_max_validity_seconds / k_seconds_per_day)
            return Error::msg(fill(k_warn_days_invalid, {std::to_string(*warn_days)}));
        // With --url the path stays empty, and the remote branch returns before it would be used.
        if (options->has("feed")) feed = path_of(*options->get("feed"));
        return ok();
    }();
    if (!parsed.ok()) return usage_error(c, parsed.error());
    auto now = now_or_error(c.env);
    if (!now.ok()) return failure(c, now.error());
    if (options->has("url")) return verify_remote(c, *options, *options->get("url"), *key, channel, warn_days, sample, *now);

    // An error here means that the check could not be carried out. Objects that are missing or
    // wrong are no such error: they arrive inside the report and lead to the verdict.
    auto checked = check_feed(feed, *key, channel, *now, progress_style(c.env), c.err);
    if (!checked.ok()) return failure(c, checked.error().context(fill(k_feed_unchecked, {display_path(feed)})));
    const FeedReport& r = *checked;
    const Manifest& m = r.release.manifest;
    // Leftovers do not keep an installation from updating; they are reported only.
    auto overview = overview_of(feed);
    // Leftovers do not affect the verdict, but a folder that cannot be listed does fail the
    // command, since the report would be incomplete.
    if (!overview.ok()) return failure(c, overview.error().context(fill(k_feed_unreadable, {display_path(feed)})));
    const Verdict v = verdict_of(m, r.clean(), warn_days, *now);

    // Both lists are printed before either report format, so problems appear on the error stream
    // with --json as well.
    print_problems(c, r.bad_objects);
    print_problems(c, r.bad_indexes);
    if (options->has("json")) {
        nlohmann::ordered_json j;
        j["ok"] = v.exit_code != k_exit_failed;
        j["feed"] = display_path(feed);
        j["clean"] = r.clean();
        j["release"] = release_json(r.release.id, m);
        j["time_window"] = window_json(r.time_window);
        j["seconds_left"] = v.seconds_left;
        j["expiring"] = v.expiring;
        j["objects_checked"] = r.objects;
        j["bad_objects"] = problems_json(r.bad_objects);
        // r.indexes does not include the wrong ones, so they are added to get the number checked:
        // 9 right and 1 wrong give 10. The text report below computes the same sum.
        j["chunk_indexes_checked"] = r.indexes + r.bad_indexes.size();
        j["bad_chunk_indexes"] = problems_json(r.bad_indexes);
        // Missing indexes are listed apart from the wrong ones because they do not make the feed
        // fail.
        j["missing_chunk_indexes"] = r.missing_indexes;
        j["unused_objects"] = overview->unused;
        j["temporary_files"] = overview->inventory.temp_files;
        if (v.exit_code == k_exit_failed) j["error"] = k_feed_check_failed;
        j["exit_code"] = v.exit_code;
        print_json(c, j);
        return v.exit_code;
    }
    c.out << "Feed " << display_path(feed) << ": release " << m.version << " of channel \"" << m.channel << "\"\n"
          << "  manifest sha256: " << r.release.id.sha256 << '\n'
          << "  valid:           " << format_utc(m.issued_at) << " to " << format_utc(m.expires_at)
          << window_note(r.time_window) << '\n'
          << "  objects:         " << r.objects << " checked (" << format_bytes(r.bytes) << "), "
          << r.bad_objects.size() << " missing or wrong\n"
          << "  chunk indexes:   " << r.indexes + r.bad_indexes.size() << " checked, " << r.bad_indexes.size()
          << " wrong, " << r.missing_indexes.size() << " missing"
          << (r.missing_indexes.empty() ? "" : " (\"kbo-release index\" adds them)") << '\n';
    print_leftovers(c, *overview);
    return finish_verify(c, m, v, warn_days);
}

// Checks the combinations of options before init_installation creates anything. It needs the
// environment for one reason: the default place of the launcher.
Result<InitRequest> init_args(const Options& o, const ToolEnvironment& env) {
    InitRequest r;
    KBO_TRY_ASSIGN(const std::string install, o.required("install"));
    KBO_TRY_ASSIGN(r.channel, channel_option(o));
    // The text itself is kept in the request because the settings hold the key as hex. Whether it
    // is a usable key is checked further down.
    KBO_TRY_ASSIGN(r.public_key, o.required("public-key"));
    if (o.has("feed-url") == o.has("feed-local")) return Error::msg(k_feed_choice);
    if (o.has("feed-url")) {
        r.feed = FeedUrl{*o.get("feed-url")};
    } else {
        r.feed = FeedLocal{path_of(*o.get("feed-local"))};
    }
    const bool from_feed = o.has("minimum-from-feed");
    const bool given = o.has("minimum-version") || o.has("minimum-sha256");
    // The first test rejects neither form (false equals false) and both forms (true equals true).
    // The second catches half of the explicit form, for instance --minimum-version without
    // --minimum-sha256.
    if (from_feed == given || (given && !(o.has("minimum-version") && o.has("minimum-sha256"))))
        return Error::msg(k_minimum_choice);
    if (from_feed) {
        r.minimum_from_feed = *o.get("minimum-from-feed");
    } else {
        KBO_TRY_ASSIGN(const auto version, o.number("minimum-version"));
        // The version can be dereferenced here because the test above lets this branch run only if
        // both parts of the explicit minimum are present.
        r.minimum = ReleaseId{*version, *o.get("minimum-sha256")};
    }
    KBO_TRY(o.exclusive("force", "refresh-launcher"));
    // The parsed key is dropped, since the request carries the hex text. The call turns a bad key
    // into a usage error before a folder is created.
    KBO_TRY(checked_public_key(r.public_key));
    r.install = path_of(install);
    // Without --launcher the program is expected in the folder of this tool, not in the current
    // directory, so the command works from anywhere.
    r.launcher = o.has("launcher") ? path_of(*o.get("launcher")) : env.tool_dir / k_launcher_exe;
    // The two options exclude each other by the check above, so the order of the tests decides
    // nothing. With neither, existing files are not replaced.
    r.replace = o.has("force") ? Replace::Force : o.has("refresh-launcher") ? Replace::LauncherOnly : Replace::Never;
    return r;
}

// Needs neither the clock nor a secret key. The work is done by init_installation, and the rest
// reports what came of it.
int cmd_init(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"install",           "channel",         "public-key",
                                                    "feed-url",          "feed-local",      "minimum-version",
                                                    "minimum-sha256",    "minimum-from-feed", "launcher"};
    static constexpr std::string_view k_flags[] = {"force", "refresh-launcher", "json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_init_help, code);
    if (!options) return code;
    auto request = init_args(*options, c.env);
    if (!request.ok()) return usage_error(c, request.error());
    auto done = init_installation(*request);
    if (!done.ok()) return failure(c, done.error());
    // The report uses the settings that came back and not those asked for: when an existing
    // installation is kept, the request's feed or minimum need not be the ones it has.
    const Settings& s = done->settings;
    if (options->has("json")) {
        nlohmann::ordered_json j;
        j["install"] = display_path(request->install);
        j["outcome"] = done->outcome == InitOutcome::LauncherRefreshed ? "launcher_refreshed" : "set_up";
        j["channel"] = s.channel;
        j["public_key"] = s.public_key;
        j["minimum"] = {{"version", s.minimum.version}, {"manifest_sha256", s.minimum.sha256}};
        // The feed is a variant. get_if yields null for the other kind, and std::get then throws
        // unless it is a FeedLocal, so a third kind would need its own branch here and in the text
        // report below.
        if (const auto* url = std::get_if<FeedUrl>(&s.feed)) {
            j["feed"] = {{"url", url->url}};
        } else {
            j["feed"] = {{"local", display_path(std::get<FeedLocal>(s.feed).local)}};
        }
        j["launcher"] = display_path(request->install / k_launcher_exe);
        print_json(c, j);
        return k_exit_ok;
    }
    // A kept installation gets a short message of its own, since its settings were not written by
    // this run.
    if (done->outcome == InitOutcome::LauncherRefreshed) {
        c.out << "Kept installation " << display_path(request->install) << " (channel \"" << s.channel
              << "\"); replaced its launcher " << display_path(request->install / k_launcher_exe) << '\n';
        return k_exit_ok;
    }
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
        // A trailing slash leaves a path without a file name, and its parent would be the folder
        // itself. "/srv/game/" is first reduced to "/srv/game", so the parent taken below is
        // "/srv" and a local feed "feed" is shown as "/srv/feed".
        if (!root.has_filename()) root = root.parent_path();
        // Shows the path as given and as resolved. If local is absolute, the / operator of the
        // path class discards the left side, so both show the same folder.
        c.out << "  feed:       local folder " << display_path(local) << " (" << display_path(root.parent_path() / local)
              << ")\n";
    }
    c.out << "  launcher:   " << display_path(request->install / k_launcher_exe) << '\n';
    return k_exit_ok;
}

// Run once on an older feed, it writes the indexes that are lacking and keeps the others, so
// running it again does no harm. It works under the feed lock, like gc.
int cmd_index(const Context& c, std::span<const std::string> args) {
    static constexpr std::string_view k_values[] = {"feed"};
    static constexpr std::string_view k_flags[] = {"json"};
    int code = 0;
    auto options = options_or_exit(c, args, {k_values, k_flags}, k_index_help, code);
    if (!options) return code;
    auto feed_path = feed_option(*options);
    if (!feed_path.ok()) return usage_error(c, feed_path.error());
    const fs::path& feed = *feed_path;
    // The lambda returns the result of index_feed, which makes on_locked_feed return the same
    // type. Errors about the folder or the lock therefore arrive in the same way as errors of the
    // work itself.
    auto done = on_locked_feed(feed, [&] { return index_feed(feed, progress_style(c.env), c.err); });
    if (!done.ok()) return failure(c, done.error().context(fill(k_index_stopped, {display_path(feed)})));
    const IndexReport& r = *done;
    if (options->has("json")) {
        // The nested braces become one JSON object because each inner list is a pair that begins
        // with a string.
        print_json(c, {{"feed", display_path(feed)},
                       {"objects", r.objects},
                       {"chunk_indexes_written", r.written},
                       {"chunk_indexes_kept", r.kept},
                       {"bytes_indexed", r.bytes_indexed}});
        return k_exit_ok;
    }
    c.out << "Feed " << display_path(feed) << ": " << r.objects << " objects of at least 1 MiB\n"
          << "  chunk indexes:   written " << r.written << " (from " << format_bytes(r.bytes_indexed) << "), kept "
          << r.kept << '\n';
    return k_exit_ok;
}

struct Command {
    std::string_view name;
    // A plain function pointer, so each command has to have exactly this signature. The arguments
    // it gets no longer include the command's name.
    int (*run)(const Context&, std::span<const std::string>);
};

// The one place that makes a command callable: run_tool searches it in order, and its names are
// also the candidates for a suggestion. It has to follow the cmd_ functions it names, and
// k_tool_help has to list a new entry too.
constexpr std::array k_commands = {
    Command{"keygen", cmd_keygen},
    Command{"pubkey", cmd_pubkey},
    Command{"publish", cmd_publish},
    Command{"init", cmd_init},
    Command{"verify", cmd_verify},
    Command{"show", cmd_show},
    Command{"renew", cmd_renew},
    Command{"push", cmd_push},
    Command{"gc", cmd_gc},
    Command{"sign", cmd_sign},
    Command{"commit", cmd_commit},
    Command{"index", cmd_index},
};

}  // namespace

// The entry point of the tool. It writes to the streams it is given and returns the exit code
// without ending the process, so it can be called several times and its output can be captured.
int run_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err, const ToolEnvironment& env) {
    // Running the tool without a command is a usage error, so the help goes to the error stream
    // with exit code 2. Asking for help below sends the same text to standard output with exit
    // code 0.
    if (args.empty()) {
        err << k_tool << ": " << k_no_command << "\n\n" << k_tool_help;
        return k_exit_usage;
    }
    // Applies only when the word stands alone. A --help after a command's name is left to
    // options_or_exit, which prints that command's help.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << k_tool_help;
        return k_exit_ok;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << k_tool << ' ' << k_tool_version << '\n';
        return k_exit_ok;
    }
    // "kbo-release help publish" is "kbo-release publish --help".
    if (args.size() == 2 && args[0] == "help") {
        // The array lives in this frame for the whole inner call, so the span made from it stays
        // valid. The inner call gets the command's name in first place and finds it in the table.
        const std::string asked[] = {args[1], "--help"};
        return run_tool(asked, out, err, env);
    }
    // Collects the names that did not match. It is read only after the loop has gone through the
    // whole table, so by then it holds the name of each command.
    std::vector<std::string_view> names;
    for (const Command& command : k_commands) {
        if (args[0] != command.name) {
            names.push_back(command.name);
            continue;
        }
        // Words after "--" belong to a program the command runs.
        const auto rest = std::find(args.begin() + 1, args.end(), "--");
        // Looks for --json before the options are parsed, because a parse error also has to be
        // reported as JSON. The search stops at "--": in "push ... -- --json" the word belongs to
        // rclone and the report stays text. Without "--" rest is the end of the arguments.
        const bool json = std::find(args.begin() + 1, rest, "--json") != rest;
        const Context c{out, err, env, command.name, json ? Report::Json : Report::Text};
        // Drops the command's name, so the command sees its options alone. The words after "--"
        // are still included, for the parser to accept or refuse.
        return command.run(c, args.subspan(1));
    }
    // A close match gets a single line that names it, which is easier to notice than the full
    // help. The help follows only when nothing similar was found, and both cases exit with 2.
    if (const auto near = closest_name(args[0], names)) {
        err << k_tool << ": " << fill(k_unknown_command_suggest, {args[0], *near}) << '\n';
    } else {
        err << k_tool << ": " << fill(k_unknown_command, {args[0]}) << "\n\n" << k_tool_help;
    }
    return k_exit_usage;
}

}  // namespace kbo::release_tool
