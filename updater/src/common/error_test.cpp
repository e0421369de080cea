#include "common/error.h"

#include "testing/testing.h"

namespace kbo {
namespace {

Result<int> half(int n) {
    if (n % 2 != 0) return Error::msg("ungerade");
    return n / 2;
}

Result<int> quarter(int n) {
    KBO_TRY_ASSIGN(const int h, half(n));
    KBO_TRY_ASSIGN(const int q, half(h));
    return q;
}

Status check_even(int n) {
    KBO_TRY(half(n));
    return ok();
}

TEST(Error, RendersChainOutermostFirst) {
    const Error e = Error::os(2, "No such file or directory").context("Ordner fehlt: /x").context("Start fehlgeschlagen.");
    EXPECT_EQ(e.render(), "Start fehlgeschlagen.: Ordner fehlt: /x: No such file or directory (os error 2)");
    EXPECT_EQ(e.outermost(), "Start fehlgeschlagen.");
    EXPECT_EQ(e.os_code(), 2);
    EXPECT_EQ(Error::msg("Dateipfad fehlt.").os_code(), std::nullopt);
}

TEST(Error, TryPropagatesFirstFailure) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_THAT(quarter(6), FailsWith("ungerade"));
    EXPECT_THAT(check_even(3), FailsWith("ungerade"));
    EXPECT_THAT(check_even(4), IsOk());
    EXPECT_THAT(Result<int>(Error::msg("innen")).context("außen"), FailsWith("außen: innen"));
}

TEST(Error, FillReplacesPlaceholdersInOrder) {
    EXPECT_EQ(fill("Ältere Version abgewiesen ({} < {}).", {"4", "5"}), "Ältere Version abgewiesen (4 < 5).");
    EXPECT_EQ(fill("Datei fehlt: {}", {"a{}b"}), "Datei fehlt: a{}b");
}

TEST(Error, FormattingFormsFillTheirTemplate) {
    const std::string path = "/x/{}";
    EXPECT_EQ(Error::msg("Datei fehlt: {}", {path}).render(), "Datei fehlt: /x/{}");
    EXPECT_EQ(Error::msg("ungerade").context("Datei fehlt: {} ({})", {path, "2"}).render(), "Datei fehlt: /x/{} (2): ungerade");
    EXPECT_THAT(Result<int>(Error::msg("innen")).context("{} außen", {"ganz"}), FailsWith("ganz außen: innen"));
    EXPECT_THAT(Status(Error::msg("innen")).context("{} außen", {"ganz"}), FailsWith("ganz außen: innen"));
    EXPECT_THAT(Status().context("{} außen", {"ganz"}), IsOk());
}

}  // namespace
}  // namespace kbo
