#include "release_folder.h"

#include "manifest/package_path.h"
#include "testing/test_release.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> paths(const std::vector<ReleaseFile>& files) {
    std::vector<std::string> out;
    for (const ReleaseFile& f : files) out.push_back(f.path);
    return out;
}

TEST(ReleaseFolder, ListsExecutablesFirstThenSortedGameData) {
    TempDir t;
    auto files = test::sample_release();
    files["assets/Zeta.png"] = "z";
    files["assets/maps/a b.map"] = "ab";
    test::write_release(t / "r", files);
    fs::create_directories(t / "r/assets/empty");

    auto scanned = scan_release_folder(t / "r");
    ASSERT_THAT(scanned, IsOk());
    EXPECT_EQ(paths(*scanned), (std::vector<std::string>{"KeltoBrimleOskavane.exe", "kelto-brimle-oskavane.exe",
                                                         "brimle-server.exe", "assets/Zeta.png", "assets/maps/a b.map",
                                                         "assets/maps/harbour.map", "assets/readme.txt"}));
    for (const ReleaseFile& f : *scanned) EXPECT_EQ(f.source, t / "r" / f.path);
}

TEST(ReleaseFolder, RefusesWhatTheLauncherWouldRefuse) {
    using testing::LinkTo;
    struct Case {
        const char* name;
        // Spoils the folder; false when this system cannot make the fault.
        bool (*spoil)(const fs::path&);
        std::string error;  // after "release folder refused: "
    };
    const Case cases[] = {
        {"stray top-level file", [](const fs::path& r) { testing::write_file(r / "notes.txt", "x"); return true; },
         "notes.txt does not belong in a release folder (only KeltoBrimleOskavane.exe, kelto-brimle-oskavane.exe, "
         "brimle-server.exe and assets/)"},
        {"executable in another case",
         [](const fs::path& r) { return testing::rename_exactly(r / "brimle-server.exe", r / "Brimle-Server.exe"); },
         "Brimle-Server.exe does not belong in a release folder (only KeltoBrimleOskavane.exe, "
         "kelto-brimle-oskavane.exe, brimle-server.exe and assets/)"},
        {"missing executable", [](const fs::path& r) { fs::remove(r / "kelto-brimle-oskavane.exe"); return true; },
         "kelto-brimle-oskavane.exe is missing"},
        {"executable that is a link",
         [](const fs::path& r) {
             fs::rename(r / "brimle-server.exe", r / "assets" / "server");
             return testing::make_link(r / "assets" / "server", r / "brimle-server.exe", LinkTo::File);
         },
         "brimle-server.exe is a link (links are never followed)"},
        {"executable that is a folder",
         [](const fs::path& r) {
             fs::remove(r / "brimle-server.exe");
             fs::create_directory(r / "brimle-server.exe");
             return true;
         },
         "brimle-server.exe is a folder, not a regular file"},
        {"executable that is a FIFO",
         [](const fs::path& r) {
             fs::remove(r / "brimle-server.exe");
             return testing::make_fifo(r / "brimle-server.exe");
         },
         "brimle-server.exe is a FIFO, socket or device, not a regular file"},
        {"FIFO in assets", [](const fs::path& r) { return testing::make_fifo(r / "assets" / "pipe"); },
         "assets/pipe is a FIFO, socket or device, not a regular file: Verknüpfungen in Spieldaten sind unzulässig."},
        {"no assets", [](const fs::path& r) { fs::remove_all(r / "assets"); return true; }, "assets/ is missing"},
        {"database in assets", [](const fs::path& r) { testing::write_file(r / "assets" / "save.db", ""); return true; },
         "assets/save.db: databases and keys (.db, .key, .pem, .pfx, .p12, .sqlite, .sqlite3) never ship in a "
         "release: Datenbanken und Schlüssel gehören nicht ins Paket."},
        {"reserved name deep down",
         [](const fs::path& r) {
             std::error_code ec;
             return fs::create_directory(r / "assets" / "maps" / "con", ec) &&
                    testing::make_new_file(r / "assets" / "maps" / "con" / "x.png", "");
         },
         "assets/maps/con: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 and \"private\" are reserved names on "
         "Windows, with any extension: Reservierter Windows-Dateiname."},
        {"hidden file", [](const fs::path& r) { testing::write_file(r / "assets" / ".DS_Store", ""); return true; },
         "assets/.DS_Store: every folder and file name is 1 to 120 bytes of characters that Windows file names allow "
         "and neither begins nor ends with a dot or a space (hidden files such as .DS_Store do not belong in a "
         "release): Unzulässiger Windows-Dateiname."},
        {"path too long",
         [](const fs::path& r) {
             const std::string piece(100, 'a');
             std::error_code ec;
             return fs::create_directories(r / "assets" / piece / piece, ec) &&
                    testing::make_new_file(r / "assets" / piece / piece / "x.png", "");
         },
         "assets/" + std::string(100, 'a') + "/" + std::string(100, 'a') +
             "/x.png: a path below assets/ is at most 210 bytes long and at most 16 levels deep: Unzulässiger Pfad "
             "im Paket."},
        {"link in assets",
         [](const fs::path& r) {
             return testing::make_link(r / "assets" / "readme.txt", r / "assets" / "maps" / "link.txt", LinkTo::File);
         },
         "assets/maps/link.txt is a link (links are never followed): Verknüpfungen in Spieldaten sind unzulässig."},
        {"assets is a link",
         [](const fs::path& r) {
             fs::rename(r / "assets", r.parent_path() / "elsewhere");
             return testing::make_link(r.parent_path() / "elsewhere", r / "assets", LinkTo::Folder);
         },
         "assets: Unsicherer Ordner: " + std::string("{assets}")},
    };
    std::string not_made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        test::write_release(t / "r", test::sample_release());
        if (!c.spoil(t / "r")) {
            testing::note_not_made(not_made, c.name);
            continue;
        }
        std::string expected = "release folder refused: " + c.error;
        if (const size_t at = expected.find("{assets}"); at != std::string::npos)
            expected.replace(at, 8, (t / "r" / "assets").string());
        EXPECT_THAT(scan_release_folder(t / "r"), FailsWith(expected));
    }
    if (!not_made.empty())
        GTEST_SKIP() << "not made on this system:" << not_made << " (" << testing::k_no_links << "; "
                     << testing::k_names_not_made << ")";
}

TEST(ReleaseFolder, SizedManifestLetsValidationSpeakBeforeHashing) {
    TempDir t;
    test::write_release(t / "r", test::sample_release());
    auto files = scan_release_folder(t / "r");
    ASSERT_THAT(files, IsOk());
    auto sizes = release_file_sizes(*files);
    ASSERT_THAT(sizes, IsOk());
    Manifest header;
    header.format = 1;
    header.channel = "stable";
    header.version = 1;
    header.issued_at = 1'000;
    header.expires_at = 2'000;
    // Equal contents of different files must not look like a conflict of one object.
    EXPECT_THAT(validate_manifest(sized_manifest(header, *files, *sizes), "stable"), IsOk());

    (*sizes)[2] = 0;
    EXPECT_THAT(validate_manifest(sized_manifest(header, *files, *sizes), "stable"),
                FailsWith("Ungültige Dateigröße für brimle-server.exe."));
    (*sizes)[2] = k_max_entry_size + 1;
    EXPECT_THAT(validate_manifest(sized_manifest(header, *files, *sizes), "stable"),
                FailsWith("Ungültige Dateigröße für brimle-server.exe."));
}

TEST(ReleaseFolder, HashesAndNoticesAFileThatChanged) {
    TempDir t;
    testing::write_file(t / "a", "abc");
    std::ostringstream sink;
    Progress progress(sink, ProgressStyle::Silent, "hashing", 1, 3);
    const ReleaseFile file{"assets/a", t / "a"};
    auto entry = hash_release_file(file, 3, progress);
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(*entry, (OwnedEntry{"assets/a", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
    EXPECT_THAT(hash_release_file(file, 2, progress), FailsWith("assets/a changed while it was read"));
    EXPECT_THAT(hash_release_file(file, 4, progress), FailsWith("assets/a changed while it was read"));
}

}  // namespace
}  // namespace kbo::release_tool
