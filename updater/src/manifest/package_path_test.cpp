#include "manifest/package_path.h"

#include "testing/testing.h"

namespace kbo {
namespace {

struct Case {
    std::string path;
    std::string_view expected;  // empty: the path is accepted
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::string pieces(size_t count) {
    std::string p = "assets";
    for (size_t i = 1; i < count; ++i) p += "/x";
    return p;
}

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const Status r = check_package_path(c.path);
        if (c.expected.empty()) {
            EXPECT_THAT(r, IsOk()) << '"' << c.path << '"';
        } else {
            EXPECT_THAT(r, FailsWith(std::string(c.expected))) << '"' << c.path << '"';
        }
    }
}

TEST(PackagePath, Shape) {
    run({
        {"brimle-server.exe", ""},
        {"KeltoBrimleOskavane.exe", ""},
        {"kelto-brimle-oskavane.exe", ""},
        {"Brimle-Server.exe", k_path_not_allowed},
        {"tools/brimle-server.exe", k_path_not_allowed},
        {"assets/brimle-server.exe", ""},
        {"", k_path_not_allowed},
        {"assets", k_path_not_allowed},
        {"Assets/x.png", k_path_not_allowed},
        {"data/x.png", k_path_not_allowed},
        {"assetsx/y", k_path_not_allowed},
        {"/assets/x.png", k_path_not_allowed},
    });
}

TEST(PackagePath, Limits) {
    const std::string at_210 = "assets/" + repeat('a', 100) + "/" + repeat('b', 102);
    ASSERT_EQ(at_210.size(), 210u);
    run({
        {at_210, ""},
        {at_210 + "c", k_path_not_allowed},
        {pieces(16), ""},
        {pieces(17), k_path_not_allowed},
        // The piece count is tested before any piece, so empty pieces count too.
        {"assets" + repeat('/', 16), k_path_not_allowed},
        {"assets/" + repeat('a', 120), ""},
        {"assets/" + repeat('a', 121), k_windows_name_not_allowed},
    });
}

TEST(PackagePath, PieceCharacters) {
    run({
        {"assets/", k_windows_name_not_allowed},
        {"assets//x.png", k_windows_name_not_allowed},
        {"assets/x/", k_windows_name_not_allowed},
        {"assets/./x.png", k_windows_name_not_allowed},
        {"assets/../x.png", k_windows_name_not_allowed},
        {"assets/.hidden", k_windows_name_not_allowed},
        {"assets/name.", k_windows_name_not_allowed},
        {"assets/name ", k_windows_name_not_allowed},
        {"assets/ name", k_windows_name_not_allowed},
        {"assets/a\\b.png", k_windows_name_not_allowed},
        {"assets/a:b.png", k_windows_name_not_allowed},
        {"assets/\xC3\xBC" "ber.png", k_windows_name_not_allowed},
        {"assets/a+b.png", k_windows_name_not_allowed},
        {std::string("assets/a\0b", 10), k_windows_name_not_allowed},
        {"assets/My Map_v2-final.png", ""},
    });
}

TEST(PackagePath, ReservedStems) {
    run({
        {"assets/CON.txt", k_windows_name_reserved},
        {"assets/con", k_windows_name_reserved},
        {"assets/Com1.dat", k_windows_name_reserved},
        {"assets/lpt0", k_windows_name_reserved},
        {"assets/LPT9.x", k_windows_name_reserved},
        {"assets/aux.tar.gz", k_windows_name_reserved},
        {"assets/nul .txt", k_windows_name_reserved},
        {"assets/prn", k_windows_name_reserved},
        {"assets/Private.png", k_windows_name_reserved},
        {"assets/con/x.png", k_windows_name_reserved},
        {"assets/com10.dat", ""},
        {"assets/coma.dat", ""},
        {"assets/console.txt", ""},
        {"assets/conx", ""},
        {"assets/privates", ""},
        {"assets/x.con", ""},
    });
}

TEST(PackagePath, DatabasesAndKeys) {
    run({
        {"assets/save.db", k_database_or_key},
        {"assets/world.sqlite3", k_database_or_key},
        {"assets/cache.db-wal", k_database_or_key},
        {"assets/x.sqlite-shm", k_database_or_key},
        {"assets/cert.PEM", k_database_or_key},
        {"assets/id.p12", k_database_or_key},
        {"assets/a.pfx.png", k_database_or_key},
        {"assets/key.txt", k_database_or_key},
        {"assets/key-frames.png", k_database_or_key},
        {"assets/db/x.png", k_database_or_key},
        {"assets/monkey.png", ""},
        {"assets/keys.txt", ""},
        {"assets/dbx.dat", ""},
        {"assets/x.pem1", ""},
        {"assets/x-db.png", ""},
    });
}

TEST(PackagePath, EarlierRuleAndPieceDecide) {
    run({
        {"assets/con.db", k_windows_name_reserved},
        {"assets/ab:c/con", k_windows_name_not_allowed},
        {"assets/save.db/con", k_database_or_key},
        {"assets/con/save.db", k_windows_name_reserved},
        {"assets/" + repeat('a', 121) + "/con", k_windows_name_not_allowed},
    });
}

}  // namespace
}  // namespace kbo
