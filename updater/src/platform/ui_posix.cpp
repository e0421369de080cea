#include "platform/ui.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kbo::platform {

namespace {

std::optional<std::string> find_on_path(std::string_view program) {
    const auto path = get_env("PATH");
    if (!path) return std::nullopt;
    size_t start = 0;
    while (start <= path->size()) {
        size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        const std::string dir = path->substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + std::string(program);
            if (::access(candidate.c_str(), X_OK) == 0 && is_file_following_links(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool set_nonempty(const char* name) {
    const auto value = get_env(name);
    return value && !value->empty();
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text) {
    if (!set_nonempty("DISPLAY") && !set_nonempty("WAYLAND_DISPLAY")) return;
    const std::string title(caption);
    const std::string message(text);
    std::optional<std::string> program;
    std::vector<std::string> args;
    if ((program = find_on_path("zenity"))) {
        // Without --no-markup zenity reads the text as Pango markup and shows only its
        // own error for a text with "&" or "<" (a folder named "Spiele & Mods").
        args = {"--error", "--no-markup", "--title=" + title, "--text=" + message};
    } else if ((program = find_on_path("kdialog"))) {
        args = {"--title", title, "--error", message};
    } else if ((program = find_on_path("xmessage"))) {
        args = {"-center", message};
    } else {
        return;
    }
    // Started like every other child: the box's program gets the signal dispositions the
    // launcher was started with, not the launcher's own.
    auto box = Process::spawn(*program, args, {});
    if (box.ok()) (void)box->wait_exit();
}

bool ui_language_is_german() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = get_env(name);
        if (!value || value->empty()) continue;
        const std::string& v = *value;
        const size_t cut = v.find_first_of("_.@-");
        return ascii_lower(v.substr(0, cut)) == "de";
    }
    return false;
}

std::optional<std::filesystem::path> local_app_data() {
    std::optional<std::filesystem::path> folder;
    if (auto v = get_env("LOCALAPPDATA")) {
        folder = std::filesystem::path(*v);
    } else if (auto x = get_env("XDG_DATA_HOME")) {
        folder = std::filesystem::path(*x);
    } else if (auto h = get_env("HOME")) {
        folder = std::filesystem::path(*h) / ".local" / "share";
    }
    if (!folder || !folder->is_absolute()) return std::nullopt;
    return folder;
}

}  // namespace kbo::platform
