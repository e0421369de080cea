#include "launcher/report.h"

#include "common/text.h"
#include "files/safe_files.h"
#include "launcher/exit_codes.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "platform/env.h"
#include "platform/ui.h"

namespace kbo::launcher {

namespace {

// Length of the Unicode white space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s) {
    static constexpr std::string_view k_multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    const char c = s[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : k_multi) {
        if (s.substr(0, w.size()) == w) return w.size();
    }
    // U+2000 to U+200A
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (size_t n = white_space_at(s)) s.remove_prefix(n);
    // Trailing white space: find the last position after which only white space follows.
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = white_space_at(s.substr(i));
        if (n == 0) {
            ++i;
            // Skip continuation bytes of the character just passed.
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return s.substr(0, end);
}

}  // namespace

std::optional<Language> read_language_file() {
    const auto folder = platform::local_app_data();
    if (!folder) return std::nullopt;
    auto content = read_file_limited(*folder / "KeltoBrimleOskavane" / "language.txt", k_language_file_limit);
    if (!content.ok() || !is_valid_utf8(*content)) return std::nullopt;
    std::string_view text = trim_unicode(*content);
    text = text.substr(0, text.find_first_of("-_.@"));
    if (ascii_iequals(text, "de")) return Language::De;
    if (ascii_iequals(text, "en")) return Language::En;
    return std::nullopt;
}

Language ui_language() {
    if (auto chosen = read_language_file()) return *chosen;
    return platform::ui_language_is_german() ? Language::De : Language::En;
}

bool messages_allowed(const Args& args) {
    return !has_switch(args, k_switch_smoke) && !platform::get_env(k_env_headless).has_value();
}

void show_message(std::string_view text) { platform::show_error_box(k_product_name, text); }

uint32_t report_error(Reporter reporter, const std::filesystem::path& dir, const Error& error, const Args& args) {
    const std::string line = fill(k_log_report, {error.render()});
    log_line(dir, line);
    platform::write_stderr_line(line);
    if (reporter == Reporter::InstalledLauncher && messages_allowed(args)) {
        show_message(ui_language() == Language::En ? k_box_report_en : std::string_view(line));
    }
    return k_exit_error;
}

}  // namespace kbo::launcher
