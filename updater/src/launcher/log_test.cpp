#include "launcher/log.h"

#include "testing/testing.h"

namespace kbo::launcher {
namespace {

using testing::TempDir;

TEST(Log, ResetThenAppend) {
    TempDir t;
    testing::write_file(t / "launcher.log", "old run\n");
    ASSERT_THAT(reset_log(t.path()), IsOk());
    log_line(t.path(), "Version 3 nach Serververbindung bestätigt.");
    log_line(t.path(), "Spiel beendet (Code 0).");
    EXPECT_EQ(testing::read_file(t / "launcher.log"),
              "Kelto Brimle Oskavane\nVersion 3 nach Serververbindung bestätigt.\nSpiel beendet (Code 0).\n");
    EXPECT_EQ(last_log_line(t.path()), "Spiel beendet (Code 0).");
}

TEST(Log, MissingLogIsNotCreated) {
    TempDir t;
    log_line(t.path(), "verloren");
    EXPECT_FALSE(fs::exists(t / "launcher.log"));
    EXPECT_EQ(last_log_line(t.path()), std::nullopt);
}

TEST(Log, LastLine) {
    struct Case { std::string content; std::optional<std::string> last; };
    const Case cases[] = {
        {"a\nb\n", "b"},
        {"a\nb", "b"},
        {"a\r\nb\r\n", "b"},
        {"a\nb\r", "b\r"},
        {"a\n\n", ""},
        {"", std::nullopt},
        {"a\n\xFF\n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir t;
        testing::write_file(t / "launcher.log", c.content);
        EXPECT_EQ(last_log_line(t.path()), c.last) << c.content;
    }
}

}  // namespace
}  // namespace kbo::launcher
