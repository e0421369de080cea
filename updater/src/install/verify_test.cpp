/*
 * Builds small signed releases in temporary folders, damages them in one chosen way and compares
 * the result of verification with the expected German error text. Layout makes an installation
 * with one intact copy; ProvedLayout adds a first successful check, whose identities and manifest
 * a later verify_again may reuse. The tables of cases mostly follow one path: make a fresh layout,
 * apply the change, verify, compare. What a system or a user without root cannot set up is skipped
 * by name, not counted as passed. Message texts and their order are part of what is tested, so
 * moving a step in verify.cpp can fail cases here although the same faults are still found.
 */
#include "install/verify.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

#include "files/hashing.h"
#include "files/safe_files.h"
#include "files/scan.h"
#include "testing/install_fixture.h"
#include "testing/testing.h"
#ifndef _WIN32
#include "testing/tree_swapper.h"
#endif

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A time inside the test releases' validity window.
constexpr uint64_t k_now = testing::k_test_issued_at + 3'600;

// The builder is returned by value, so a caller can extend its own copy with another version or
// file. Several cases rely on the six bytes of "Hallo\n": "hallo\n" has the same size and is
// caught only by its digest, while "Hallo!\n" has seven bytes and fails on size.
testing::ReleaseBuilder three_assets() {
    testing::ReleaseBuilder release;
    release.version(3)
        .file("assets/sounds/theme.ogg", "a short tune\n")
        .file("assets/text/de.txt", "Hallo\n");
    return release;
}

// An installation in a temporary folder with one exact copy of three_assets().
struct Layout {
    // The order matters: the copy is written into the opened installation, and the folder is
    // derived from the copy's record. A constructor cannot use the ASSERT macros, which return, so
    // a failed setup is reported with EXPECT.
    Layout() {
        auto opened = testing::make_installation(root.path());
        EXPECT_THAT(opened, IsOk());
        installation.emplace(std::move(opened).value());
        copy = testing::write_version(*installation, three_assets());
        folder = version_dir(*installation, copy);
    }
    // Reads the disk anew on each call, so a test can change the folder between two calls. The
    // fixed clock keeps the validity window independent of the machine's date.
    Result<VerifiedManifest> verify(CheckTime check_time = CheckTime::Apply, uint64_t now = k_now) const {
        return verify_version(*installation, copy, check_time, testing::fixed_time(now));
    }
    // Error messages name a file by its path below the version folder; this gives the same text
    // for comparison.
    std::string at(const fs::path& relative) const { return (folder / relative).string(); }

    // Declared first, so it is destroyed last, after the installation that lives inside it.
    TempDir root;
    std::optional<Installation> installation;
    Installed copy;
    // Computed once from the first copy: a test that assigns another record to `copy` must not
    // expect this path to follow.
    fs::path folder;
};

// GoogleTest constructs the fixture anew for each TEST_F, so damage done to the folder in one test
// does not reach the next.
class VerifyVersion : public ::testing::Test, protected Layout {};

TEST_F(VerifyVersion, AcceptsAnExactCopy) {
    auto verified = verify();
    ASSERT_THAT(verified, IsOk());
    EXPECT_EQ(verified->id, copy.id);
    EXPECT_EQ(verified->manifest, three_assets().manifest());
    // The manifest is compared as bytes too, because the signature covers the exact bytes and not
    // the parsed values.
    EXPECT_EQ(verified->manifest_bytes(), testing::read_file(folder / "manifest.json"));
    EXPECT_EQ(verified->signature, testing::read_file(folder / "manifest.sig"));
    // Empty folders under assets hold no files and so change nothing.
    fs::create_directories(folder / "assets" / "empty" / "deeper");
    EXPECT_THAT(verify(), IsOk());
}

// Each case gets its own layout and is verified with CheckTime::Skip, so that the validity window
// cannot be the reason for a failure. The expected text also fixes which step of check_copy
// reports the fault.
TEST(VerifyVersionFaults, RefusesEveryDifferenceFromTheManifest) {
    const std::string unexpected(k_unexpected_version_entry);
    const std::string mismatch(k_game_files_mismatch);
    using testing::LinkTo;
    using testing::make_link;
    struct Case {
        std::string name;
        // Makes the fault; false when this system cannot make it.
        std::function<bool(const fs::path& folder)> change;
        // A function rather than a string, because some messages contain the path of the temporary
        // folder, which is known only once the case's layout exists.
        std::function<std::string(const Layout&)> expected;  // the start of the rendered error
    };
    // The inner lambda holds its own copy of the text, since the parameter is gone by the time the
    // case runs.
    auto fixed = [](std::string text) { return [text](const Layout&) { return text; }; };
    const Case cases[] = {
        {"a stray file at the top", [](const fs::path& f) { write_file(f / "desktop.ini", ""); return true; }, fixed(unexpected)},
        {"a stray folder at the top", [](const fs::path& f) { fs::create_directory(f / "saves"); return true; }, fixed(unexpected)},
        {"a second manifest differing in case",
         [](const fs::path& f) { return testing::make_new_file(f / "Manifest.json", testing::read_file(f / "manifest.json")); },
         fixed(unexpected)},
        {"assets differing in case", [](const fs::path& f) { return testing::rename_exactly(f / "assets", f / "Assets"); },
         fixed(unexpected)},
        {"a top-level name that is no Unicode",
         [](const fs::path& f) { return testing::make_new_file(f / testing::non_unicode_name(".txt"), ""); }, fixed(unexpected)},
        {"the game client missing", [](const fs::path& f) { fs::remove(f / "kelto-brimle-oskavane.exe"); return true; },
         fixed(std::string(k_version_incomplete))},
        {"assets missing", [](const fs::path& f) { fs::remove_all(f / "assets"); return true; },
         fixed(std::string(k_version_incomplete))},
        {"a stray file within assets", [](const fs::path& f) { write_file(f / "assets" / "desktop.ini", ""); return true; },
         fixed(mismatch)},
        {"a game-data file missing", [](const fs::path& f) { fs::remove(f / "assets" / "text" / "de.txt"); return true; },
         fixed(mismatch)},
        {"a game-data file renamed",
         [](const fs::path& f) {
             // One file disappears and one appears, so the number of scanned files still fits the
             // manifest. The count passes, and the fault shows up only in the loop over the
             // entries, where de.txt was not marked as found.
             fs::rename(f / "assets" / "text" / "de.txt", f / "assets" / "text" / "en.txt");
             return true;
         },
         fixed("Spieldatei fehlt: assets/text/de.txt")},
        {"a game-data file renamed in case",
         [](const fs::path& f) { return testing::rename_exactly(f / "assets" / "text" / "de.txt", f / "assets" / "text" / "DE.txt"); },
         fixed("Spieldatei fehlt: assets/text/de.txt")},
        {"a game-data file of another size",
         [](const fs::path& f) { write_file(f / "assets" / "text" / "de.txt", "Hallo!\n"); return true; },
         fixed("Dateigröße falsch: assets/text/de.txt")},
        {"a game-data file of the same size, other content",
         [](const fs::path& f) { write_file(f / "assets" / "text" / "de.txt", "hallo\n"); return true; },
         fixed("Prüfsumme oder Größe falsch: assets/text/de.txt")},
        {"the server of other content",
         [](const fs::path& f) { write_file(f / "brimle-server.exe", "game server of the test releasE\n"); return true; },
         fixed("Prüfsumme oder Größe falsch: brimle-server.exe")},
        {"a game-data file as a link to the same content",
         [](const fs::path& f) {
             // The target lies beside the version folder, so it adds no stray entry of its own.
             // The content would match the manifest; the link itself is what the walk of the
             // assets refuses.
             const fs::path outside = f.parent_path() / "de.txt";
             fs::rename(f / "assets" / "text" / "de.txt", outside);
             return make_link(outside, f / "assets" / "text" / "de.txt", LinkTo::File);
         },
         fixed(std::string(k_links_in_game_data))},
        {"assets as a link to a copy",
         [](const fs::path& f) {
             // The name "assets" is still present, so the top-level check passes and the refusal
             // comes from the walk, which checks its folders as private ones.
             fs::rename(f / "assets", f.parent_path() / "assets-copy");
             return make_link(f.parent_path() / "assets-copy", f / "assets", LinkTo::Folder);
         },
         [](const Layout& t) { return "Unsicherer Ordner: " + t.at("assets"); }},
        {"the server as a folder",
         [](const fs::path& f) {
             // Listing the top level compares names and not kinds, so a folder of the right name
             // gets past it and fails when it is opened as a file.
             fs::remove(f / "brimle-server.exe");
             fs::create_directory(f / "brimle-server.exe");
             return true;
         },
         [](const Layout& t) { return "Unsichere Datei: " + t.at("brimle-server.exe"); }},
        {"the launcher as a link to its content",
         [](const fs::path& f) {
             // As with the folder in place of the server, the name passes the listing; opening the
             // entry refuses the link although its content is the right one.
             fs::rename(f / "KeltoBrimleOskavane.exe", f.parent_path() / "launcher");
             return make_link(f.parent_path() / "launcher", f / "KeltoBrimleOskavane.exe", LinkTo::File);
         },
         [](const Layout& t) { return "Unsichere Datei: " + t.at("KeltoBrimleOskavane.exe"); }},
        {"the manifest re-indented",
         [](const fs::path& f) { write_file(f / "manifest.json", testing::read_file(f / "manifest.json") + "\n"); return true; },
         fixed(std::string(k_signature_invalid) + ": ")},
        {"a signature one byte too long",
         [](const fs::path& f) { write_file(f / "manifest.sig", testing::read_file(f / "manifest.sig") + "x"); return true; },
         fixed(std::string(k_over_limit))},
        {"the signature missing", [](const fs::path& f) { fs::remove(f / "manifest.sig"); return true; },
         [](const Layout& t) { return "Datei fehlt: " + t.at("manifest.sig") + ": "; }},
        {"the folder missing", [](const fs::path& f) { fs::remove_all(f); return true; },
         [](const Layout& t) { return "Ordner fehlt: " + t.folder.string() + ": "; }},
        {"the folder as a link to a copy",
         [](const fs::path& f) {
             // The real folder is moved two levels up, out of versions. The folder check runs
             // before the manifest is read, so an intact copy behind the link does not help.
             fs::rename(f, f.parent_path().parent_path() / "copy");
             return make_link(f.parent_path().parent_path() / "copy", f, LinkTo::Folder);
         },
         [](const Layout& t) { return "Unsicherer Ordner: " + t.folder.string(); }},
        {"versions as a link",
         [](const fs::path& f) {
             // The versions folder is checked before the version folder inside it, hence the
             // message names the parent although the whole path leads through the link.
             const fs::path versions = f.parent_path();
             fs::rename(versions, versions.parent_path() / "real-versions");
             return make_link(versions.parent_path() / "real-versions", versions, LinkTo::Folder);
         },
         [](const Layout& t) { return "Unsicherer Ordner: " + t.folder.parent_path().string(); }},
        // With several faults the earliest step decides.
        {"a stray top-level file before a link in assets",
         [](const fs::path& f) {
             // Two faults at once: the listing of the top level runs before the walk that would
             // meet the link, so its message wins.
             write_file(f / "desktop.ini", "");
             return make_link(f / "desktop.ini", f / "assets" / "link", LinkTo::File);
         },
         fixed(unexpected)},
        {"a stray top-level name before a missing one",
         [](const fs::path& f) { return testing::rename_exactly(f / "brimle-server.exe", f / "Brimle-server.exe"); },
         fixed(unexpected)},
        {"the count before any digest",
         [](const fs::path& f) {
             // The launcher's wrong content alone would give a size error. The extra file makes
             // the count differ, and that comparison comes before the first file is opened.
             write_file(f / "KeltoBrimleOskavane.exe", "other");
             write_file(f / "assets" / "extra.txt", "");
             return true;
         },
         fixed(mismatch)},
        {"the files in manifest order",
         [](const fs::path& f) {
             // Both files have a wrong size, and the launcher's entry comes first in the manifest,
             // so the error names the launcher although de.txt was changed first.
             write_file(f / "assets" / "text" / "de.txt", "changed");
             write_file(f / "KeltoBrimleOskavane.exe", "changed");
             return true;
         },
         fixed("Dateigröße falsch: KeltoBrimleOskavane.exe")},
    };
    // Cases that could not be set up are collected and reported once at the end: GTEST_SKIP
    // returns from the test, so skipping inside the loop would drop the cases after it.
    std::string not_made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        if (!c.change(layout.folder)) {
            testing::note_not_made(not_made, c.name);
            continue;
        }
        // Only the start is compared, because some messages go on with text from the system or the
        // signature check, which may differ between platforms.
        EXPECT_THAT(layout.verify(CheckTime::Skip), FailsStartingWith(c.expected(layout)));
    }
    if (!not_made.empty())
        GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << "; "
                     << testing::k_names_not_made << ")";
}

TEST_F(VerifyVersion, AppliesTheTimeWindowOnlyWhenAsked) {
    const uint64_t issued = testing::k_test_issued_at;
    const uint64_t expires = testing::k_test_expires_at;
    struct Case {
        uint64_t now;
        std::string expected;  // with CheckTime::Apply; empty: verified
    };
    // The cases sit on both sides of each bound. The window opens 300 seconds before the issue
    // time, so issued - 300 passes and issued - 301 does not; the expiry second itself is already
    // outside, so expires - 1 is the last one accepted.
    const Case cases[] = {
        {issued - 300, ""},
        {issued - 301, std::string(k_manifest_from_future)},
        {expires - 1, ""},
        {expires, std::string(k_update_expired)},
        {expires + 86'400 * 365, std::string(k_update_expired)},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(verify(CheckTime::Skip, c.now), IsOk()) << c.now;
        if (c.expected.empty()) {
            EXPECT_THAT(verify(CheckTime::Apply, c.now), IsOk()) << c.now;
        } else {
            EXPECT_THAT(verify(CheckTime::Apply, c.now), FailsWith(c.expected)) << c.now;
        }
    }
    // The window comes before the folder's content.
    write_file(folder / "desktop.ini", "");
    EXPECT_THAT(verify(CheckTime::Apply, expires), FailsWith(std::string(k_update_expired)));
    // The counterpart to the line before: without the window the stray file is reported, which
    // shows that the folder really had a second fault that the window check came ahead of.
    EXPECT_THAT(verify(CheckTime::Skip, expires), FailsWith(std::string(k_unexpected_version_entry)));
}

TEST_F(VerifyVersion, ReadsTheClockOnlyForTheWindow) {
    int reads = 0;
    // Counts its calls and fails on each, so the test sees both whether the clock was read and
    // what becomes of its error. The counter is captured by reference and must outlive this
    // object.
    const TimeSource broken = [&reads] {
        ++reads;
        return Result<uint64_t>(Error::msg("clock before 1970"));
    };
    EXPECT_THAT(verify_version(*installation, copy, CheckTime::Apply, broken),
                FailsWith("Systemzeit ungültig.: clock before 1970"));
    EXPECT_EQ(reads, 1);
    // With Skip, and without a CopyIdentity to fill, check_copy has no reason to ask for the time.
    // The broken clock therefore does no harm, and the counter stays at 1.
    EXPECT_THAT(verify_version(*installation, copy, CheckTime::Skip, broken), IsOk());
    EXPECT_EQ(reads, 1);
}

// A valid signature is not enough: the signed release must also be the one the record names. Each
// case keeps the copy's nonce and version and changes the digest. Getting the wrong-manifest
// error, and not a missing folder, relies on version_dir leading to the same folder whatever the
// digest is.
TEST_F(VerifyVersion, RefusesAManifestOfAnotherRelease) {
    struct Case {
        std::string name;
        ReleaseId recorded;
    };
    const Case cases[] = {
        {"same version, other digest", {3, std::string(64, 'f')}},
        {"digest in upper case", {3, [this] {
             // Digests are compared as plain text, so the same number written in capitals is
             // another id. The cast to unsigned char is needed because std::toupper is undefined
             // for negative values other than EOF.
             std::string d = copy.id.sha256;
             for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return d;
         }()}},
    };
    for (const auto& c : cases) {
        const Installed recorded{c.recorded, copy.nonce};
        EXPECT_THAT(load_local_manifest(*installation, recorded), FailsWith(std::string(k_wrong_local_manifest)))
            << c.name;
        EXPECT_THAT(verify_version(*installation, recorded, CheckTime::Skip), FailsWith(std::string(k_wrong_local_manifest)))
            << c.name;
    }
    // A folder whose name claims version 4 but holds the signed release 3.
    const Installed four{{4, copy.id.sha256}, "44444444444444444444444444444444"};
    // Moves the folder to where the record for version 4 expects it. It is then found and its
    // signature holds, but the manifest's id says 3. From here on the fixture's own `copy` no
    // longer has a folder.
    fs::rename(folder, version_dir(*installation, four));
    EXPECT_THAT(verify_version(*installation, four, CheckTime::Skip), FailsWith(std::string(k_wrong_local_manifest)));
    // Signed with a key the installation does not trust.
    const Installed foreign = testing::write_version(*installation, three_assets(), "55555555555555555555555555555555",
                                                     testing::other_key());
    // The signature is checked before the id is compared, so a foreign key shows as an invalid
    // signature even though the record fits the manifest.
    EXPECT_THAT(verify_version(*installation, foreign, CheckTime::Skip),
                FailsStartingWith(std::string(k_signature_invalid) + ": "));
}

// This function takes a bare path and compares no id, so a folder without a record, here under a
// name that is no version's, can be read. It must still lie in the versions folder only as far as
// this test goes; the signature is checked as usual.
TEST_F(VerifyVersion, ReadVersionManifestWorksOnAnyFolderName) {
    const fs::path other = versions_dir(*installation) / ".stage-0123";
    const ReleaseId id = testing::write_version_folder(other, three_assets().version(9));
    auto read = read_version_manifest(*installation, other);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->manifest.version, 9u);
}

TEST_F(VerifyVersion, FindsAVerifiedCopyAmongTheRecords) {
    // Two more copies: another copy of the same release, and an older release.
    const Installed same_release = testing::write_version(*installation, three_assets(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    const Installed older = testing::write_version(*installation, testing::ReleaseBuilder().version(2),
                                                   "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    // A stray top-level file is enough to make a copy fail and is undone by one removal, so the
    // cases can share the three folders.
    auto broken = [this](const Installed& c) { write_file(version_dir(*installation, c) / "desktop.ini", ""); };
    struct Case {
        std::string name;
        std::optional<Installed> pending, active, previous;
        // Copies that fail for the length of this case; each gets the stray file before the search
        // and loses it afterwards.
        std::vector<Installed> damaged;
        ReleaseId release;
        uint64_t now;
        bool found;
    };
    // The search goes on past a record that names another release and past a copy that fails. The
    // result is a bare bool, so these cases show that some record verified, not which one. An
    // expired release is not found even with intact copies, since the search applies the window.
    const Case cases[] = {
        {"pending verifies", copy, older, std::nullopt, {}, copy.id, k_now, true},
        {"pending fails, active holds the release", copy, same_release, older, {copy}, copy.id, k_now, true},
        {"pending fails, previous holds the release", copy, older, same_release, {copy}, copy.id, k_now, true},
        {"only previous holds the release", std::nullopt, older, copy, {}, copy.id, k_now, true},
        {"every copy of the release fails", copy, same_release, older, {copy, same_release}, copy.id, k_now, false},
        {"only a copy of another release verifies", copy, older, std::nullopt, {copy}, copy.id, k_now, false},
        {"no record of the release", std::nullopt, older, std::nullopt, {}, copy.id, k_now, false},
        {"the release expired", copy, same_release, std::nullopt, {}, copy.id, testing::k_test_expires_at, false},
        {"nothing recorded", std::nullopt, std::nullopt, std::nullopt, {}, copy.id, k_now, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Installed& d : c.damaged) broken(d);
        State state;
        state.pending = c.pending;
        state.active = c.active;
        state.previous = c.previous;
        // An EXPECT and not an ASSERT: a failed comparison must not leave the loop before the
        // stray files are removed, or the following cases would start with damaged copies.
        EXPECT_EQ(find_verified_copy(*installation, state, c.release, testing::fixed_time(c.now)), c.found);
        for (const Installed& d : c.damaged) fs::remove(version_dir(*installation, d) / "desktop.ini");
    }
}

// The clock a few seconds ahead of the system's, as if the first check ran well after
// the fixture's files were written: their identities then stand for their content.
TimeSource settled_clock() {
    // The return type is spelled out because the lambda can return either an error from the macro
    // or a number.
    return []() -> Result<uint64_t> {
        KBO_TRY_ASSIGN(const uint64_t now, system_time()());
        // as_seen keeps an identity when its change second plus 2 is not above the starting
        // second. A file written in second 100 and checked in second 101 would fail that, as 102 >
        // 101; with the 10 added the check seems to begin at 111, and 102 <= 111 holds.
        return now + 10;
    };
}

// A copy proved once, for checks of it later in the same run.
struct ProvedLayout : Layout {
    // The base class has already written the copy when this body runs. The window is skipped here,
    // so the shifted clock serves only to date the identities.
    explicit ProvedLayout(const TimeSource& clock = settled_clock()) {
        auto verified = verify_version(*installation, copy, CheckTime::Skip, clock, &seen);
        EXPECT_THAT(verified, IsOk());
        manifest.emplace(std::move(verified).value());
    }
    // With or without the manifest of the first check at hand.
    enum class Kept { Manifest, OnlyIdentities };
    // With OnlyIdentities the manifest is read and verified again, but as long as manifest.json
    // and manifest.sig are unchanged, the recorded identities of the other files still count. The
    // view refers to members and to the manifest, and lives only for this call.
    Status again(CheckTime check_time = CheckTime::Skip, Kept kept = Kept::Manifest) const {
        const ProvedCopy proved{copy, kept == Kept::Manifest ? &*manifest : nullptr, seen};
        return verify_again(*installation, copy, check_time, &proved, testing::fixed_time(k_now));
    }

    CopyIdentity seen;
    std::optional<VerifiedManifest> manifest;
};

// Whatever changed since the first check fails the later one exactly as a first check
// of the changed folder fails, and what did not change passes.
TEST(VerifyAgain, CatchesEveryChangeAsAFirstCheckWould) {
    // The lambdas in the table capture this by reference, so it has to stay in scope while they
    // run.
    const fs::path de = fs::path("assets") / "text" / "de.txt";
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> change;
        std::string expected;  // the start of the rendered error; empty: verified
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, ""},
        {"a file rewritten in place", [&](const fs::path& f) { write_file(f / de, "hallo\n"); },
         "Prüfsumme oder Größe falsch: assets/text/de.txt"},
        {"a file rewritten, its modification time set back",
         [&](const fs::path& f) {
             // Size and modification time are the same as before, so neither gives the rewrite
             // away. The later check has to notice it by the rest of the identity, such as the
             // change time, which setting the modification time does not put back.
             const auto before = fs::last_write_time(f / de);
             write_file(f / de, "hallo\n");
             fs::last_write_time(f / de, before);
         },
         "Prüfsumme oder Größe falsch: assets/text/de.txt"},
        {"a file replaced by rename",
         [&](const fs::path& f) {
             // The temporary name is gone after the rename, so names and count are as before;
             // de.txt is now simply a different file of the same size.
             write_file(f / "assets" / "text" / "new", "hallo\n");
             fs::rename(f / "assets" / "text" / "new", f / de);
         },
         "Prüfsumme oder Größe falsch: assets/text/de.txt"},
        {"the launcher rewritten", [](const fs::path& f) { write_file(f / "KeltoBrimleOskavane.exe", "changed"); },
         "Dateigröße falsch: KeltoBrimleOskavane.exe"},
        {"a file added", [](const fs::path& f) { write_file(f / "assets" / "text" / "en.txt", "Hello\n"); },
         std::string(k_game_files_mismatch)},
        {"a file removed", [&](const fs::path& f) { fs::remove(f / de); }, std::string(k_game_files_mismatch)},
        {"a file renamed", [&](const fs::path& f) { fs::rename(f / de, f / "assets" / "text" / "en.txt"); },
         "Spieldatei fehlt: assets/text/de.txt"},
        {"a stray file at the top", [](const fs::path& f) { write_file(f / "desktop.ini", ""); },
         std::string(k_unexpected_version_entry)},
        {"the manifest rewritten",
         [](const fs::path& f) { write_file(f / "manifest.json", testing::read_file(f / "manifest.json") + "\n"); },
         std::string(k_signature_invalid) + ": "},
        {"a file rewritten with its own content", [&](const fs::path& f) { write_file(f / de, "Hallo\n"); }, ""},
    };
    // Each change runs twice, with the first check's manifest at hand and without it, because
    // check_copy takes a different branch for the manifest in each case.
    for (const auto& c : cases) for (const auto kept : {ProvedLayout::Kept::Manifest, ProvedLayout::Kept::OnlyIdentities}) {
        SCOPED_TRACE(c.name + (kept == ProvedLayout::Kept::Manifest ? "" : ", manifest read again"));
        ProvedLayout layout;
        // The change comes after the first check has recorded its identities, which the
        // ProvedLayout constructor does.
        c.change(layout.folder);
        const Status again = layout.again(CheckTime::Skip, kept);
        // Rewriting a file with its own content alters its identity but not its digest: the file
        // is read again and passes, so a changed identity alone is no error.
        if (c.expected.empty()) {
            EXPECT_THAT(again, IsOk());
            continue;
        }
        EXPECT_THAT(again, FailsStartingWith(c.expected));
        // A complete check of the same damaged folder serves as the reference. Comparing the
        // rendered texts catches a different step or path even where the expected prefix would
        // match both.
        const auto first = layout.verify(CheckTime::Skip);
        ASSERT_FALSE(first.ok());
        // The EXPECT above does not end the test, so the error may be taken only when there is
        // one.
        if (!again.ok()) {
            EXPECT_EQ(again.error().render(), first.error().render());
        }
    }
}

// The later check of another copy, or the time window of the same one, runs in full.
TEST(VerifyAgain, ProvesOnlyTheCopyItSaw) {
    ProvedLayout layout;
    // The same release under another nonce: its record differs from the proved one, so check_copy
    // sets the earlier proof aside and reads this copy in full.
    const Installed other = testing::write_version(*layout.installation, three_assets(), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    write_file(version_dir(*layout.installation, other) / "assets" / "text" / "de.txt", "hallo\n");
    const ProvedCopy proved{layout.copy, &*layout.manifest, layout.seen};
    EXPECT_THAT(verify_again(*layout.installation, other, CheckTime::Skip, &proved),
                FailsWith("Prüfsumme oder Größe falsch: assets/text/de.txt"));
    const TimeSource expired = testing::fixed_time(testing::k_test_expires_at);
    // The manifest may be taken over from the first check, but its window is compared with the
    // clock again, so a copy proved earlier can have expired since.
    EXPECT_THAT(verify_again(*layout.installation, layout.copy, CheckTime::Apply, &proved, expired),
                FailsWith(std::string(k_update_expired)));
    EXPECT_THAT(layout.again(CheckTime::Apply), IsOk());
}

#ifdef __linux__
// Bytes this thread has read through read() so far, from the kernel's own count.
uint64_t bytes_read_by_this_thread() {
    // The count belongs to the calling thread, so the reads to be measured must happen on it. It
    // includes data served from the page cache, which makes it independent of what the disk had to
    // do. Reading this file adds a little to the count itself.
    const std::string io = testing::read_file("/proc/thread-self/io");
    const size_t at = io.find("rchar: ");
    // The label "rchar: " is seven characters long, and std::stoull stops at the line break after
    // the number.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}
#endif

// The later check of an unchanged copy reads none of its content, not even the
// manifest; a file changed just before the first check is read by every check.
TEST(VerifyAgain, ReadsNoContentOfAnUnchangedCopy) {
#ifndef __linux__
    GTEST_SKIP() << "the count of bytes read is Linux's /proc/thread-self/io";
#else
    // 524,288 bytes, far above the 16,384 allowed to a check that should read no content, so the
    // two outcomes cannot be confused.
    const std::string big(512 * 1024, 'k');
    auto with_big_file = [&big] { return three_assets().file("assets/big.bin", big); };
    struct Case {
        std::string name;
        TimeSource first_clock;
        // When false, the later check gets no manifest and has to read manifest.json and
        // manifest.sig again, yet none of the other files.
        bool manifest_kept;
        bool reads_again;
    };
    // The last two cases end with change times of 0, which match no file. With the system clock a
    // file written in second 100 and checked in 101 is too fresh to keep; with a failing clock
    // there is no starting second to compare with, though the first check itself still succeeds.
    const Case cases[] = {
        {"files settled before the first check", settled_clock(), true, false},
        {"the same, the manifest read again", settled_clock(), false, false},
        {"files changed within the second of the first check", system_time(), true, true},
        {"no clock for the first check", [] { return Result<uint64_t>(Error::msg("clock before 1970")); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        // Replaces the fixture's record by a copy with the large file; the test goes by this
        // record alone, as the fixture's folder still names the first copy.
        layout.copy = testing::write_version(*layout.installation, with_big_file(), "cccccccccccccccccccccccccccccccc");
        CopyIdentity seen;
        auto verified = verify_version(*layout.installation, layout.copy, CheckTime::Skip, c.first_clock, &seen);
        ASSERT_THAT(verified, IsOk());
        const ProvedCopy proved{layout.copy, c.manifest_kept ? &*verified : nullptr, seen};
        const uint64_t before = bytes_read_by_this_thread();
        ASSERT_THAT(verify_again(*layout.installation, layout.copy, CheckTime::Skip, &proved), IsOk());
        const uint64_t read = bytes_read_by_this_thread() - before;
        if (c.reads_again) {
            // A lower bound only, because the manifest, the signature, the smaller files and the
            // counter file are read as well.
            EXPECT_GE(read, big.size());
        } else {
            // The limit is not zero: it leaves room for reading the counter file and, in the
            // second case, the manifest and its signature.
            EXPECT_LT(read, 16u * 1024) << "the later check read " << read << " bytes";
        }
    }
#endif
}

// Checked once and then used by path, a version must sit in folders that nobody but
// the player (or the administrator) can change; otherwise a verified folder could be
// swapped for another after its check.
TEST(VerifyVersionFolders, RefusesFoldersOthersCanChange) {
    // nobody's own group is nogroup: a group with a member besides the folders' owner.
    constexpr const char* k_other_user = "65534";
    constexpr const char* k_shared_group = "65534";
    // Yields false when the command fails, as chown does without root; the caller then notes the
    // case as not made.
    auto run = [](const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; };
    struct Case {
        std::string name;
        std::function<fs::path(const Layout&)> folder;  // the folder that is changed
        std::string command;                            // applied to that folder; empty: mode only
        // With perms::none the mode stays as it is, and the changed owner alone must lead to the
        // refusal.
        fs::perms add;                                  // mode bits given to the folder
        bool refused;
    };
    const std::vector<Case> cases = {
        {"installation writable by others", [](const Layout& l) { return l.root.path(); }, "", fs::perms::others_write, true},
        {"versions writable by a shared group", [](const Layout& l) { return versions_dir(*l.installation); },
         std::string("chgrp ") + k_shared_group, fs::perms::group_write, true},
        {"version folder of another user", [](const Layout& l) { return l.folder; }, std::string("chown ") + k_other_user,
         fs::perms::none, true},
        {"a game-data folder writable by others", [](const Layout& l) { return l.folder / "assets" / "sounds"; }, "",
         fs::perms::others_write, true},
        // A umask of 002 with a group of the owner's own changes nothing.
        {"versions writable by the owner's own group", [](const Layout& l) { return versions_dir(*l.installation); }, "",
         fs::perms::group_write, false},
        {"version folder writable by the owner's own group", [](const Layout& l) { return l.folder; },
         "", fs::perms::group_write, false},
    };
    std::string not_made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        const fs::path folder = c.folder(layout);
#ifdef _WIN32
        // Windows has neither mode bits nor groups of a folder's own: what is made there
        // is an entry that lets everyone write. Owners are judged in the platform's tests.
        (void)run;
        // Only a case that adds write access for others and needs no command can be expressed
        // here; the rest are noted by name.
        if (!c.command.empty() || c.add != fs::perms::others_write) {
            not_made += " [" + c.name + "]";
            continue;
        }
        testing::let_everyone_write(folder);
#else
        // The owner or group is changed before the mode bits are added. The path is quoted for the
        // shell, and a failed command leaves the loop free to go on with the next case.
        if (!c.command.empty() && !run(c.command + " '" + folder.string() + "'")) {
            not_made += " [" + c.name + "]";
            continue;
        }
        fs::permissions(folder, c.add, fs::perm_options::add);
#endif
        const std::string unsafe = "Unsicherer Ordner: " + folder.string();
        // The layout's installation was opened before its folder was changed, so this case opens
        // it again to have the folder judged.
        if (folder == layout.root.path()) {
            EXPECT_THAT(open_installation(layout.root.path()), FailsWith(unsafe));
        } else if (c.refused) {
            // The full text is compared, so the error must name the very folder that was changed
            // and not one above or below it.
            EXPECT_THAT(layout.verify(), FailsWith(unsafe));
        } else {
            EXPECT_THAT(layout.verify(), IsOk());
        }
    }
#ifdef _WIN32
    if (!not_made.empty()) GTEST_SKIP() << "POSIX groups and owners, not made on Windows:" << not_made;
#else
    // Giving a folder to another user or group takes root.
    if (!not_made.empty()) GTEST_SKIP() << "not made without root:" << not_made;
#endif
}

// Drops the value and keeps the error, so that calls with different result types fit the one
// function type stored in the table below.
template <typename T>
Status status_of(const Result<T>& result) {
    if (result.ok()) return ok();
    return result.error();
}

// Every file and folder below `folder` with the content of each file.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        tree[name] = entry.is_regular_file() ? testing::read_file(entry.path()) : std::string("<folder>");
    }
    return tree;
}

// The files the launcher trusts are judged as its folders are: a file someone else may
// write could be rewritten between its check and its use, so it is refused by name, and
// nothing is written.
TEST(TrustedFiles, AFileOthersCanWriteIsRefused) {
    // `use` runs twice per case: it must succeed on the prepared files and fail once the file has
    // been opened to others.
    struct Case {
        std::string name;
        std::function<fs::path(const Layout&)> file;
        std::function<Status(const Layout&)> use;
    };
    const auto open = [](const Layout& l) { return status_of(open_installation(l.root.path())); };
    const auto verify = [](const Layout& l) { return status_of(l.verify()); };
    // A version's files as verification names them: the folder joined with the package path.
    const auto in_version = [](std::string path) { return [path](const Layout& l) { return l.folder / path; }; };
    const std::vector<Case> cases = {
        {"install.json", [](const Layout& l) { return l.root / "install.json"; }, open},
        {"state.json", [](const Layout& l) { return l.root / "state.json"; },
         [](const Layout& l) { return status_of(load_state(*l.installation)); }},
        {"the installed launcher", [](const Layout& l) { return l.root / "KeltoBrimleOskavane.exe"; }, open},
        {"the version's launcher", in_version("KeltoBrimleOskavane.exe"), verify},
        {"a game-data file", in_version("assets/text/de.txt"), verify},
        {"the version's manifest", in_version("manifest.json"), verify},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        State state{1, "stable", layout.copy.id, layout.copy, std::nullopt, std::nullopt, false};
        // Writes state.json, which the second case loads and then changes.
        ASSERT_THAT(save_state(*layout.installation, state), IsOk());
        write_file(layout.root / "KeltoBrimleOskavane.exe", "the installed launcher");
        // Shows that the file is accepted beforehand, so the later refusal can come only from the
        // changed write access.
        ASSERT_THAT(c.use(layout), IsOk());
        const fs::path file = c.file(layout);
        testing::let_everyone_write(file);
        // Taken after the access was changed, just before the refused call, so a difference
        // afterwards could only stem from that call.
        const auto before = tree_of(layout.root.path());
        EXPECT_THAT(c.use(layout), FailsWith("Unsichere Datei: " + file.string()));
        EXPECT_EQ(tree_of(layout.root.path()), before);
    }
}

#ifndef _WIN32
// The path above the installation, raced: another user exchanges the whole installation
// for a tree of its own, over and over, while it is opened and verified. Below a shared
// folder that is not sticky the exchange works, so the installation is refused before
// anything of it is used; below a sticky one the exchange of the user's folder is refused
// by the system, and the installation opens and verifies every time.
TEST(VerifyVersionFolders, AnInstallationOthersCanSwapIsRefusedBeforeUse) {
    struct Case {
        std::string name;
        fs::perms shared;
        // Whether opening must fail in each round; otherwise each round must both open and verify.
        bool refused;
    };
    const std::vector<Case> cases = {
        {"shared folder 0777", fs::perms::all, true},
        {"sticky shared folder 1777", fs::perms::all | fs::perms::sticky_bit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path shared = t / "shared";
        const fs::path root = shared / "inst";
        const fs::path theirs = shared / "theirs";
        fs::create_directory(shared);
        auto installation = testing::make_installation(root);
        ASSERT_THAT(installation, IsOk());
        const Installed copy = testing::write_version(*installation, three_assets());
        // The second tree has the same content, so a swap could not be noticed by digests; what
        // tells the trees apart is their owner.
        fs::copy(root, theirs, fs::copy_options::recursive);
        // The other user's own tree; giving it away takes root, as acting as that user does.
        if (std::system(("chown -R 65534:65534 '" + theirs.string() + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << testing::k_needs_root_for_other_user;
        // Opened to others only after the setup, so that the installation and its copy are made
        // while the folder is still private. With the sticky bit, an entry may be renamed only by
        // its owner, the folder's owner or root.
        fs::permissions(shared, c.shared);

        testing::TreeSwapper swapper(root, theirs);
        if (!swapper.acting_as_other_user()) GTEST_SKIP() << testing::k_needs_root_for_other_user;
        // Waits until the other side has tried 50 times, so the rounds below run during the
        // exchange and not before it has started.
        ASSERT_TRUE(swapper.wait_for_attempts(50));
        for (int round = 0; round < 20; ++round) {
            auto opened = open_installation(root);
            if (c.refused) {
                // Whichever tree the check met: the other user's own root, or ours below
                // the folder that lets others swap it.
                EXPECT_THAT(opened, ::testing::AnyOf(FailsWith("Unsicherer Ordner: " + shared.string()),
                                                     FailsWith("Unsicherer Ordner: " + root.string())));
                // There is no installation to verify after a refusal; the next round opens again,
                // perhaps meeting the other tree.
                continue;
            }
            ASSERT_THAT(opened, IsOk());
            EXPECT_THAT(verify_version(*opened, copy, CheckTime::Apply, testing::fixed_time(k_now)), IsOk());
        }
        // The swapper is stopped before its counters are read, so they no longer change between
        // the comparisons.
        swapper.stop();
        if (c.refused) {
            // At least one exchange must have succeeded, or the refusals above would say nothing
            // about a tree that really was swapped.
            EXPECT_GT(swapper.swaps(), 0u);
        } else {
            EXPECT_EQ(swapper.swaps(), 0u);
            // No swaps alone could also mean that nobody tried; a count of refused attempts shows
            // that the system turned them down.
            EXPECT_GT(swapper.refused(), 0u);
        }
    }
}
#endif

}  // namespace
}  // namespace kbo
