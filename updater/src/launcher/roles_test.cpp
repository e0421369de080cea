#include "launcher/roles.h"

#include "testing/testing.h"

namespace kbo::launcher {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FindInstallationRoot, NeedsVersionsFolderAndInstallJson) {
    struct Case { const char* name; std::vector<std::string> files; std::string exe_dir; bool is_root; };
    const Case cases[] = {
        {"version folder", {"R/install.json"}, "R/versions/v1-ab", true},
        {"no install.json", {"R/other.json"}, "R/versions/v1-ab", false},
        {"Versions in other case", {"R/install.json"}, "R/Versions/v1-ab", false},
        {"install.json is a folder", {"R/install.json/x"}, "R/versions/v1-ab", false},
        {"one level too deep", {"R/install.json"}, "R/versions/v1-ab/sub", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& f : c.files) write_file(t / f, "{}");
        fs::create_directories(t / c.exe_dir);
        const auto root = find_installation_root(t / c.exe_dir);
        EXPECT_EQ(root.has_value(), c.is_root) << c.name;
        if (root && c.is_root) {
            EXPECT_EQ(*root, t / "R") << c.name;
        }
    }
}

TEST(FindInstallationRoot, FollowsALinkedInstallJson) {
    TempDir t;
    write_file(t / "real.json", "{}");
    fs::create_directories(t / "R" / "versions" / "v1");
    EXPECT_EQ(find_installation_root("/"), std::nullopt);
    KBO_LINK_OR_SKIP(t / "real.json", t / "R" / "install.json", testing::LinkTo::File);
    EXPECT_EQ(find_installation_root(t / "R" / "versions" / "v1"), t / "R");
}

TEST(DetectDevelopmentLayout, AllMarkersInOrder) {
    const std::vector<std::string> markers = {"tools/Release.ps1", "updater/CMakeLists.txt", "dist/install.json",
                                              "dist/KeltoBrimleOskavane.exe"};
    struct Case { const char* name; std::string drop; std::string add; std::string exe_dir; bool found; };
    const Case cases[] = {
        {"complete", "", "", "P/build/release", true},
        {"state.json beside the build", "", "P/build/release/state.json", "P/build/release", false},
        {"install.json beside the build", "", "P/build/release/install.json", "P/build/release", false},
        {"other output folder", "", "", "P/build/debug", false},
        {"Build in other case", "", "", "P/Build/release", false},
        {"no release script", "tools/Release.ps1", "", "P/build/release", false},
        {"no build manifest", "updater/CMakeLists.txt", "", "P/build/release", false},
        {"no dist settings", "dist/install.json", "", "P/build/release", false},
        {"no dist launcher", "dist/KeltoBrimleOskavane.exe", "", "P/build/release", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& m : markers) {
            if (m != c.drop) write_file(t / "P" / m, "x");
        }
        if (!c.add.empty()) write_file(t / c.add, "{}");
        fs::create_directories(t / c.exe_dir);
        const auto dist = detect_development_layout(t / c.exe_dir);
        EXPECT_EQ(dist.has_value(), c.found) << c.name;
        if (dist && c.found) {
            EXPECT_EQ(*dist, t / "P" / "dist") << c.name;
        }
    }
}

Args native(const std::vector<std::string>& args) {
    Args out;
    for (const std::string& a : args) out.push_back(platform::utf8_to_native(a));
    return out;
}

// A native string that is not valid Unicode: stray bytes on POSIX, a lone surrogate on Windows.
#ifdef _WIN32
const platform::NativeString k_not_unicode = L"\xD800";
#else
const platform::NativeString k_not_unicode = "\xFF\xFE";
#endif

TEST(SelectRole, SwitchesAndTokens) {
    const std::string token(32, 'a');
    struct Case { Args args; std::string expect; };
    const Case cases[] = {
        {{}, "forward"},
        {native({"--smoke"}), "forward"},
        {native({"--KBO-PLAY", token}), "forward"},
        {native({"--kbo-play"}), "Startkennung fehlt."},
        {native({"--kbo-prepare"}), "Startkennung fehlt."},
        {{platform::utf8_to_native("--kbo-play"), k_not_unicode}, "Startkennung fehlt."},
        {native({"--kbo-play", std::string(31, 'a')}), "Ungültige Startkennung."},
        {native({"--kbo-play", std::string(33, 'a')}), "Ungültige Startkennung."},
        {native({"--kbo-play", std::string(31, 'a') + "g"}), "Ungültige Startkennung."},
        {native({"--kbo-play", std::string(32, 'F')}), "play 0"},
        {native({"--kbo-play", token, "--smoke", "x y"}), "play 2"},
        {native({"--kbo-prepare", token}), "prepare"},
        {native({"--kbo-prepare", token, "extra"}), "prepare"},
    };
    for (const auto& c : cases) {
        auto role = select_role("/inst", c.args);
        std::string got;
        if (!role.ok()) {
            got = role.error().render();
        } else if (std::holds_alternative<Forward>(*role)) {
            got = "forward";
        } else if (auto* prep = std::get_if<Prepare>(&*role)) {
            got = platform::utf8_to_native(prep->token) == c.args[1] ? "prepare" : "prepare with wrong token";
        } else if (auto* play = std::get_if<Play>(&*role)) {
            got = "play " + std::to_string(play->game_args.size());
            if (play->game_args.size() == 2 && play->game_args[1] != platform::utf8_to_native("x y")) got += " mangled";
        }
        EXPECT_EQ(got, c.expect) << (c.args.empty() ? "(none)" : platform::native_to_utf8(c.args[0]).value_or("?"));
    }
}

}  // namespace
}  // namespace kbo::launcher
