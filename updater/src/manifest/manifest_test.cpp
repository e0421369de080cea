/*
 * Checks validate_manifest with tables of named cases: header rules, entry rules, required files,
 * and which rule wins when two are broken. A case pairs a function that builds a manifest, usually
 * by altering the sample release, with the message expected. run() builds and validates the
 * manifests one after another against the test channel and compares the outcomes. with_assets puts
 * its entries behind the sample's executables in the order given, and several cases depend on that
 * order.
 */
#include "manifest/manifest.h"

#include <functional>

#include "manifest/package_path.h"
#include "testing/release_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

// IsOk() when `expected` is empty, FailsWith(expected) otherwise.
::testing::Matcher<const Status&> outcome(std::string_view expected) {
    // None of the rule messages is empty, so the empty text is free to stand for success in the
    // case tables.
    if (expected.empty()) return IsOk();
    return FailsWith(std::string(expected));
}

using testing::k_test_channel;
using testing::sample_manifest;

// 'a' to 'f' and '0' to '9' give a well-formed digest; 'A' gives one of the right length in the
// wrong case. Entries made with the same character count as the same object, so they must also
// agree in size unless the conflict is what is being tested.
std::string digest(char c) { return std::string(64, c); }

// Owned texts are needed here: digest() returns a temporary std::string, which the constructor of
// Entry refuses to view.
OwnedEntry entry(std::string path, uint64_t size, std::string sha256) { return OwnedEntry{std::move(path), size, std::move(sha256)}; }

// The sample release with its single game-data file replaced by `files`.
Manifest with_assets(std::vector<OwnedEntry> files) {
    Manifest m = sample_manifest();
    m.files.erase_if([](const Entry& e) { return e.path.starts_with(k_assets_prefix); });
    // Appending keeps the executables in front and the given order behind them. An empty list
    // leaves a release without game data.
    for (const OwnedEntry& e : files) m.files.push_back(e);
    return m;
}

// Pads the sample release to `count` entries. The padding names carry the running index, so they
// differ from each other, and they share one digest and one size, so they raise no object size
// conflict among themselves.
Manifest with_entry_count(size_t count, std::optional<OwnedEntry> first = std::nullopt) {
    Manifest m = sample_manifest();
    ManifestFiles files;
    if (first) files.push_back(*first);
    // `first` takes the place of sample entry 0 and does not add to the count. That may drop a
    // required file, which does not matter for a list that is too long: the count is checked
    // before the entries and the required files.
    for (size_t i = first ? 1 : 0; i < m.files.size(); ++i) files.push_back(m.files[i]);
    while (files.size() < count) files.push_back(entry("assets/f" + std::to_string(files.size()), 1, digest('1')));
    // push_back copied the texts, so the new list does not view the old one that this assignment
    // releases.
    m.files = std::move(files);
    return m;
}

// The sample release with the entry at `path` of size `size`.
Manifest with_size(std::string_view path, uint64_t size) {
    Manifest m = sample_manifest();
    ManifestFiles files;
    // ManifestFiles gives only const access to its entries, so changing a size means building a
    // new list. The order and the digests stay; a path that is not in the sample leaves the
    // release unchanged.
    for (const Entry& e : m.files) files.push_back(e.path == path ? Entry{e.path, size, e.sha256} : e);
    m.files = std::move(files);
    return m;
}

// `make` is a function so that a manifest exists only while its case runs, which matters for the
// lists of 16384 entries. `expected` is a view, so it must refer to a constant or a literal, not
// to a string built for the case.
struct Case {
    std::string name;
    std::function<Manifest()> make;
    std::string_view expected;  // empty: valid
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // An EXPECT lets the loop go on after a mismatch; the name then tells which row failed.
        EXPECT_THAT(validate_manifest(c.make(), k_test_channel), outcome(c.expected))
            << c.name;
    }
}

Manifest changed(std::function<void(Manifest&)> change) {
    Manifest m = sample_manifest();
    change(m);
    return m;
}

TEST(ValidateManifest, HeaderRules) {
    // Limits are tested on both sides: a period of 31536000 s passes and 31536001 s fails. The
    // period ending at 2^64-1 is only 5 s long and must pass, which a check that adds the maximum
    // to issued_at would get wrong by wrapping. The channel with a NUL gives its length, 7,
    // because a plain literal would end at the NUL.
    run({
        {"sample", [] { return sample_manifest(); }, ""},
        {"format 2", [] { return changed([](Manifest& m) { m.format = 2; }); }, k_manifest_format_or_version},
        {"format 0", [] { return changed([](Manifest& m) { m.format = 0; }); }, k_manifest_format_or_version},
        {"version 0", [] { return changed([](Manifest& m) { m.version = 0; }); }, k_manifest_format_or_version},
        {"version max", [] { return changed([](Manifest& m) { m.version = UINT64_MAX; }); }, ""},
        {"empty channel", [] { return changed([](Manifest& m) { m.channel = ""; }); }, k_channel_invalid},
        {"33-byte channel", [] { return changed([](Manifest& m) { m.channel = std::string(33, 'a'); }); }, k_channel_invalid},
        {"upper case channel", [] { return changed([](Manifest& m) { m.channel = "Stable"; }); }, k_channel_invalid},
        {"dotted channel", [] { return changed([](Manifest& m) { m.channel = "st.able"; }); }, k_channel_invalid},
        {"other channel", [] { return changed([](Manifest& m) { m.channel = "beta_2-x"; }); }, k_channel_wrong},
        {"channel with a trailing NUL", [] { return changed([](Manifest& m) { m.channel = std::string("stable\0", 7); }); }, k_channel_invalid},
        {"empty period", [] { return changed([](Manifest& m) { m.expires_at = m.issued_at; }); }, k_validity_period_invalid},
        {"negative period", [] { return changed([](Manifest& m) { m.expires_at = m.issued_at - 1; }); }, k_validity_period_invalid},
        {"365 days", [] { return changed([](Manifest& m) { m.expires_at = m.issued_at + 31536000; }); }, ""},
        {"365 days and 1 s", [] { return changed([](Manifest& m) { m.expires_at = m.issued_at + 31536001; }); }, k_validity_period_invalid},
        {"period ending at 2^64-1", [] { return changed([](Manifest& m) { m.issued_at = UINT64_MAX - 5; m.expires_at = UINT64_MAX; }); }, ""},
        {"period from 0 to 2^64-1", [] { return changed([](Manifest& m) { m.issued_at = 0; m.expires_at = UINT64_MAX; }); }, k_validity_period_invalid},
        {"16384 entries", [] { return with_entry_count(16384); }, ""},
        {"16385 entries", [] { return with_entry_count(16385); }, k_too_many_files},
        {"16385 entries, first malformed", [] { return with_entry_count(16385, entry("../x", 1, "X")); }, k_too_many_files},
    });
}

TEST(ValidateManifest, EntryRules) {
    // Size messages are written out because k_file_size_invalid has a placeholder for the path; a
    // change to its wording must be repeated here. When a file and a folder share a name, the
    // later entry picks the message: "assets/x" then "assets/x/y" reports the folder, the reverse
    // order reports the file.
    run({
        {"bad path", [] { return with_assets({entry("assets/con", 1, digest('a'))}); }, k_windows_name_reserved},
        {"2 GiB", [] { return with_assets({entry("assets/big", 2147483648, digest('a'))}); }, ""},
        {"2 GiB + 1", [] { return with_assets({entry("assets/big", 2147483649, digest('a'))}); }, "Ungültige Dateigröße für assets/big."},
        {"empty server", [] { return with_size(k_server_exe, 0); },
         "Ungültige Dateigröße für brimle-server.exe."},
        {"empty launcher", [] { return with_size(k_launcher_exe, 0); },
         "Ungültige Dateigröße für KeltoBrimleOskavane.exe."},
        {"empty game data", [] { return with_assets({entry("assets/empty", 0, digest('e'))}); }, ""},
        {"exactly 8 GiB", [] {
             Manifest m = with_assets({entry("assets/a", 2147483648, digest('a')), entry("assets/b", 2147483648, digest('b')),
                                       entry("assets/c", 2147483648, digest('c'))});
             // The executables of the sample count towards the total too.
             uint64_t rest = 2147483648;
             // Three assets of 2 GiB make 6 GiB; the fourth gets 2 GiB less the size of the
             // executables, so the sum is exactly 8589934592 and still allowed.
             for (const auto& e : m.files) if (!e.path.starts_with(k_assets_prefix)) rest -= e.size;
             m.files.push_back(entry("assets/d", rest, digest('d')));
             return m;
         }, ""},
        {"8 GiB + 1", [] {
             // The four assets alone reach 8 GiB, each within its own limit, so the executables
             // take the total over.
             return with_assets({entry("assets/a", 2147483648, digest('a')), entry("assets/b", 2147483648, digest('b')),
                                 entry("assets/c", 2147483648, digest('c')), entry("assets/d", 2147483648, digest('d'))});
         }, k_total_size_exceeded},
        {"upper-case digest", [] { return with_assets({entry("assets/a", 1, digest('A'))}); }, k_sha256_invalid},
        {"63 digits", [] { return with_assets({entry("assets/a", 1, std::string(63, 'a'))}); }, k_sha256_invalid},
        {"65 digits", [] { return with_assets({entry("assets/a", 1, std::string(65, 'a'))}); }, k_sha256_invalid},
        {"non-hex digit", [] { return with_assets({entry("assets/a", 1, std::string(63, 'a') + "g")}); }, k_sha256_invalid},
        {"one object, two sizes", [] { return with_assets({entry("assets/a", 10, digest('a')), entry("assets/b", 11, digest('a'))}); },
         k_object_sizes_conflict},
        {"one object, one size", [] { return with_assets({entry("assets/a", 10, digest('a')), entry("assets/b", 10, digest('a'))}); }, ""},
        {"names differing in case", [] { return with_assets({entry("assets/a.png", 1, digest('a')), entry("assets/A.png", 1, digest('b'))}); },
         k_file_name_ambiguous},
        {"same name twice", [] { return with_assets({entry("assets/a.png", 1, digest('a')), entry("assets/a.png", 1, digest('a'))}); },
         k_file_name_ambiguous},
        {"folder written twice", [] {
             // The file names differ, so only the two spellings of the folder, "maps" and "Maps",
             // can be at fault.
             return with_assets({entry("assets/maps/a.png", 1, digest('a')), entry("assets/Maps/b.png", 1, digest('b'))});
         }, k_folder_name_ambiguous},
        {"file, then folder", [] { return with_assets({entry("assets/x", 1, digest('a')), entry("assets/x/y", 1, digest('b'))}); },
         k_folder_name_ambiguous},
        {"folder, then file", [] { return with_assets({entry("assets/x/y", 1, digest('a')), entry("assets/x", 1, digest('b'))}); },
         k_file_name_ambiguous},
        {"folder, then file in other case", [] { return with_assets({entry("assets/x/y", 1, digest('a')), entry("assets/X", 1, digest('b'))}); },
         k_file_name_ambiguous},
        {"shared folders", [] {
             // Using a folder again is fine as long as it is spelled the same way, at any depth.
             return with_assets({entry("assets/m/a", 1, digest('a')), entry("assets/m/n/b", 1, digest('b')), entry("assets/m/n/c", 1, digest('c'))});
         }, ""},
    });
}

TEST(ValidateManifest, RequiredFiles) {
    // The returned function runs only later, inside run(), so it captures the view by value; the
    // text behind it must still be there, as it is for the path constants.
    const auto without = [](std::string_view path) {
        return [path] { return changed([path](Manifest& m) { m.files.erase_if([path](const Entry& e) { return e.path == path; }); }); };
    };
    run({
        {"only executables", [] { return with_assets({}); }, k_required_files_missing},
        {"no launcher", without(k_launcher_exe), k_required_files_missing},
        {"no client", without(k_client_exe), k_required_files_missing},
        {"no server", without(k_server_exe), k_required_files_missing},
        {"no files", [] { return changed([](Manifest& m) { m.files.clear(); }); }, k_required_files_missing},
    });
}

// When several rules are broken, the earliest one decides.
TEST(ValidateManifest, EarliestBrokenRuleDecides) {
    // Each case breaks two rules and expects the message of the earlier one. "entries in list
    // order" shows that an entry goes through its rules before the next one is looked at: the bad
    // digest of the first wins over the bad path of the second.
    run({
        {"format before channel", [] { return changed([](Manifest& m) { m.format = 2; m.channel = ""; }); }, k_manifest_format_or_version},
        {"grammar before mismatch", [] { return changed([](Manifest& m) { m.channel = "Beta"; }); }, k_channel_invalid},
        {"channel before period", [] { return changed([](Manifest& m) { m.channel = "beta"; m.expires_at = 0; }); }, k_channel_wrong},
        {"channel before count", [] { Manifest m = with_entry_count(16385); m.channel = "beta"; return m; }, k_channel_wrong},
        {"period before count", [] { Manifest m = with_entry_count(16385); m.expires_at = m.issued_at; return m; }, k_validity_period_invalid},
        {"path before size", [] { return with_assets({entry("assets/a:b", 2147483649, "X")}); }, k_windows_name_not_allowed},
        {"size before total", [] {
             // The last asset is one byte over the entry limit and would also exceed the total, so
             // its own size must be checked before it is added.
             return with_assets({entry("assets/a", 2147483648, digest('a')), entry("assets/b", 2147483648, digest('b')),
                                 entry("assets/c", 2147483648, digest('c')), entry("assets/d", 2147483649, digest('d'))});
         }, "Ungültige Dateigröße für assets/d."},
        {"total before digest", [] {
             // Here the last size is allowed by itself, but the sum passes 8 GiB before the digest
             // "X" is looked at.
             return with_assets({entry("assets/a", 2147483648, digest('a')), entry("assets/b", 2147483648, digest('b')),
                                 entry("assets/c", 2147483648, digest('c')), entry("assets/d", 2147483648, "X")});
         }, k_total_size_exceeded},
        {"digest before object size", [] { return with_assets({entry("assets/a", 1, digest('a')), entry("assets/b", 2, digest('A'))}); },
         k_sha256_invalid},
        {"object size before names", [] { return with_assets({entry("assets/a", 1, digest('a')), entry("assets/A", 2, digest('a'))}); },
         k_object_sizes_conflict},
        {"folder before file name", [] { return with_assets({entry("assets/x/y", 1, digest('a')), entry("assets/X/y", 1, digest('b'))}); },
         k_folder_name_ambiguous},
        {"entries in list order", [] { return with_assets({entry("assets/a", 1, "X"), entry("assets/con", 1, digest('a'))}); }, k_sha256_invalid},
        {"entries before required files", [] {
             // The duplicates agree in digest and size, so the object size rule lets them through
             // and the name rule is the one that fails.
             Manifest m = with_assets({entry("assets/a", 1, digest('a')), entry("assets/a", 1, digest('a'))});
             m.files.erase_if([](const Entry& e) { return e.path == k_server_exe; });
             return m;
         }, k_file_name_ambiguous},
    });
}

}  // namespace
}  // namespace kbo
