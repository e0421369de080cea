#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace kbo::release_tool {

std::string format_bytes(uint64_t bytes) {
    static constexpr const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(k_units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, k_units[unit]);
    return text;
}

namespace {

// How many of `steps` equal parts of `total` are done, rounded down; all of them only
// when everything is done.
uint64_t steps_done(uint64_t done, uint64_t total, uint64_t steps) {
    if (done >= total) return steps;
    if (done <= UINT64_MAX / steps) return done * steps / total;
    return std::min(steps - 1, done / (total / steps));
}

}  // namespace

std::string format_utc(uint64_t seconds) {
    // Days to civil date after Howard Hinnant's days_from_civil inverse, in unsigned
    // arithmetic: day 0 is 1970-01-01, eras of 146097 days start on 0000-03-01.
    const uint64_t days = seconds / 86'400;
    const uint64_t rest = seconds % 86'400;
    const uint64_t z = days + 719'468;
    const uint64_t era = z / 146'097;
    const uint64_t doe = z - era * 146'097;
    const uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(rest / 3600),
                  static_cast<unsigned long long>(rest % 3600 / 60), static_cast<unsigned long long>(rest % 60));
    return text;
}

Progress::Progress(std::ostream& out, ProgressStyle style, std::string label, uint64_t total_files,
                   uint64_t total_bytes)
    : m_out(out), m_style(style), m_label(std::move(label)), m_total_files(total_files), m_total_bytes(total_bytes) {
    if (m_style == ProgressStyle::Lines && m_total_bytes < k_progress_lines_min_bytes) m_style = ProgressStyle::Silent;
    show();
}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t bytes) {
    m_bytes = bytes > UINT64_MAX - m_bytes ? UINT64_MAX : m_bytes + bytes;
    show();
}

void Progress::file_done() {
    ++m_files;
    show();
}

void Progress::finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_line_open) {
        m_out << '\n';
        m_out.flush();
        m_line_open = false;
    }
}

std::string Progress::text() const {
    const uint64_t done = std::min(m_bytes, m_total_bytes);
    return m_label + ": " + std::to_string(steps_done(done, m_total_bytes, 100)) + "% (" + std::to_string(m_files) + "/" +
           std::to_string(m_total_files) + " files, " + format_bytes(done) + " of " + format_bytes(m_total_bytes) + ")";
}

void Progress::show() {
    if (m_style == ProgressStyle::Silent || m_finished) return;
    const uint64_t steps = m_style == ProgressStyle::Terminal ? 100 : 10;
    uint64_t step = steps_done(m_bytes, m_total_bytes, steps);
    // The last plain line waits for the last file, so that it reads as the end.
    if (m_style == ProgressStyle::Lines && step == steps && m_files < m_total_files) step = steps - 1;
    const bool changed = step != m_shown_step || (m_style == ProgressStyle::Terminal && m_files != m_shown_files);
    if (!changed) return;
    m_shown_step = step;
    m_shown_files = m_files;
    if (m_style == ProgressStyle::Terminal) {
        // Pad to wipe what a longer previous text left on the line.
        std::string line = text();
        if (line.size() < 79) line.append(79 - line.size(), ' ');
        m_out << '\r' << line;
        m_line_open = true;
    } else {
        m_out << text() << '\n';
    }
    m_out.flush();
}

}  // namespace kbo::release_tool
