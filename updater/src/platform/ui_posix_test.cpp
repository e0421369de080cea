// The message box on POSIX desktops: which program shows it, with which arguments.
#include "platform/ui.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace kbo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view k_caption = "Kelto Brimle Oskavane";
// Markup characters that zenity would otherwise take as Pango markup.
constexpr std::string_view k_text = "Start fehlgeschlagen. Ordner fehlt: /home/p/Spiele & Mods/<neu>";

// Sets environment variables for one test and puts the old values back.
class EnvScope {
public:
    ~EnvScope() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                testing::set_env(it->first.c_str(), *it->second);
            } else {
                testing::unset_env(it->first.c_str());
            }
        }
    }
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            testing::set_env(name, *value);
        } else {
            testing::unset_env(name);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Box programs that record their name and arguments, each ended by a NUL byte.
struct FakeBoxes {
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path record = dir / "called";

    FakeBoxes() {
        for (const char* name : {"zenity", "kdialog", "xmessage"}) {
            testing::write_file(bin / name, "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$@\" > \"$KBO_TEST_BOX_RECORD\"\n");
            fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
    }
    // What the last box program was started with; empty when none ran.
    std::vector<std::string> called() const {
        std::vector<std::string> words;
        if (!fs::exists(record)) return words;
        const std::string text = testing::read_file(record);
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\0', start);
            words.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        fs::remove(record);
        return words;
    }
};

TEST(ErrorBox, TheFirstBoxProgramOnThePathShowsTheTextAsItIs) {
    FakeBoxes boxes;
    EnvScope env;
    env.set("PATH", boxes.bin.string());
    env.set("DISPLAY", ":99");
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("KBO_TEST_BOX_RECORD", boxes.record.string());
    const std::string title(k_caption);
    const std::string text(k_text);
    struct Case {
        const char* removed;  // taken off the path before the box is shown
        std::vector<std::string> called;
    };
    const Case cases[] = {
        {nullptr, {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text}},
        {"zenity", {"kdialog", "--title", title, "--error", text}},
        {"kdialog", {"xmessage", "-center", text}},
        {"xmessage", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed ? c.removed : "none");
        if (c.removed) fs::remove(boxes.bin / c.removed);
        show_error_box(k_caption, k_text);
        EXPECT_EQ(boxes.called(), c.called);
    }
}

TEST(ErrorBox, NeedsADisplay) {
    FakeBoxes boxes;
    EnvScope env;
    env.set("PATH", boxes.bin.string());
    env.set("KBO_TEST_BOX_RECORD", boxes.record.string());
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        bool shown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", "", false},
        {":0", std::nullopt, true},
        {std::nullopt, "wayland-0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display.value_or("(unset)") + " " + c.wayland.value_or("(unset)"));
        env.set("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", c.wayland);
        show_error_box(k_caption, k_text);
        EXPECT_EQ(!boxes.called().empty(), c.shown);
    }
}

}  // namespace
}  // namespace kbo::platform
