#include "launcher/log.h"

#include "common/text.h"
#include "files/safe_files.h"
#include "launcher/messages.h"

namespace kbo::launcher {

Status reset_log(const fs::path& dir) { return write_atomic(dir / k_log_name, k_log_header); }

void log_line(const fs::path& dir, std::string text) {
    auto file = platform::open_append_existing(dir / k_log_name);
    if (!file.ok()) return;
    // One write per line, so lines of concurrent writers never interleave.
    text += '\n';
    (void)file->write_all(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::optional<std::string> last_log_line(const fs::path& dir) {
    auto content = read_file_limited(dir / k_log_name, k_log_read_limit);
    if (!content.ok() || !is_valid_utf8(*content)) return std::nullopt;
    std::string_view text = *content;
    if (text.empty()) return std::nullopt;
    if (text.back() == '\n') text.remove_suffix(1);
    const size_t start = text.rfind('\n');
    std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
    // Only a carriage return that stood before the removed line feed belongs to the line end.
    if (content->back() == '\n' && !last.empty() && last.back() == '\r') last.remove_suffix(1);
    return std::string(last);
}

}  // namespace kbo::launcher
