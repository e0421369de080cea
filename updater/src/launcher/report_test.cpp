#include "launcher/report.h"

#include <cstdlib>

#include "platform/native.h"
#include "testing/testing.h"

namespace kbo::launcher {
namespace {

using testing::TempDir;

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value) testing::set_env(name, value); else testing::unset_env(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : m_saved) {
            if (value) testing::set_env(name.c_str(), *value); else testing::unset_env(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (auto& s : m_saved) if (s.first == name) return;
        const char* v = std::getenv(name);
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Language, FileThenUiLanguage) {
    struct Case { std::optional<std::string> file; const char* lang; Language expect; };
    const Case cases[] = {
        {"de", "en_US.UTF-8", Language::De},
        {"  DE \n", "en_US.UTF-8", Language::De},
        {"\xC2\xA0" "de-AT\xE3\x80\x80", "en_US", Language::De},
        {"en_US.UTF-8", "de_DE.UTF-8", Language::En},
        {"EN", "de_DE", Language::En},
        {"fr", "de_DE.UTF-8", Language::De},
        {"deu", "en_GB", Language::En},
        {"", "de", Language::De},
        {"\xFF" "de", "en", Language::En},
        {std::nullopt, "DE_ch", Language::De},
        {std::nullopt, "de-AT", Language::De},
        {std::nullopt, "det", Language::En},
        {std::nullopt, "C", Language::En},
    };
    for (const auto& c : cases) {
        TempDir t;
        EnvGuard env;
        env.set("LOCALAPPDATA", t.path().string().c_str());
        env.set("LC_ALL", nullptr);
        env.set("LC_MESSAGES", "");
        env.set("LANG", c.lang);
        if (c.file) testing::write_file(t / "KeltoBrimleOskavane" / "language.txt", *c.file);
#ifdef _WIN32
        // Windows answers the UI language itself (GetUserDefaultUILanguage), whatever
        // LANG says; only the cases that the file decides apply there.
        if (!read_language_file()) continue;
#endif
        EXPECT_EQ(ui_language(), c.expect) << c.file.value_or("(no file)") << " / " << c.lang;
    }
}

TEST(Language, RelativeAppDataFolderIsIgnored) {
    TempDir t;
    EnvGuard env;
    env.set("LOCALAPPDATA", "relative/folder");
    EXPECT_EQ(read_language_file(), std::nullopt);
    env.set("LOCALAPPDATA", t.path().string().c_str());
    testing::write_file(t / "KeltoBrimleOskavane" / "language.txt", "en\n");
    EXPECT_EQ(read_language_file(), Language::En);
}

TEST(MessagesAllowed, SmokeOrHeadlessSilence) {
    EnvGuard env;
    env.set("KBO_HEADLESS", nullptr);
    EXPECT_TRUE(messages_allowed({platform::utf8_to_native("--install-only")}));
    EXPECT_FALSE(messages_allowed({platform::utf8_to_native("x"), platform::utf8_to_native("--smoke")}));
    env.set("KBO_HEADLESS", "");
    EXPECT_FALSE(messages_allowed({}));
}

TEST(ReportError, LogsTheWholeChainAndReturnsOne) {
    TempDir t;
    EnvGuard env;
    env.set("KBO_HEADLESS", "1");
    testing::write_file(t / "launcher.log", "Kelto Brimle Oskavane\n");
    const Error e = Error::msg("Startkennung fehlt.").context("außen");
    EXPECT_EQ(report_error(Reporter::VersionLauncher, t.path(), e, {}), 1u);
    EXPECT_EQ(testing::read_file(t / "launcher.log"), "Kelto Brimle Oskavane\nStart fehlgeschlagen. außen: Startkennung fehlt.\n");
}

}  // namespace
}  // namespace kbo::launcher
