#pragma once
// The progress line of long hashing and copying runs.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kbo::release_tool {

// How progress is shown: one line redrawn in place with "\r" (a terminal), or plain
// lines at every tenth of the work (a log or a pipe), or not at all.
enum class ProgressStyle { Terminal, Lines, Silent };

// Below this many bytes a run is quick, and Lines style shows no progress at all.
constexpr uint64_t k_progress_lines_min_bytes = 64ull * 1024 * 1024;

// Progress over a known number of files and bytes.
class Progress {
public:
    Progress(std::ostream& out, ProgressStyle style, std::string label, uint64_t total_files, uint64_t total_bytes);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Ends a redrawn line so later output starts on a line of its own.
    ~Progress();

    // `bytes` more bytes of the current file are done.
    void advance(uint64_t bytes);
    // One more file is done.
    void file_done();
    // All work is done (or abandoned); Terminal style ends its line.
    void finish();

private:
    void show();
    std::string text() const;

    std::ostream& m_out;
    ProgressStyle m_style;
    std::string m_label;
    uint64_t m_total_files;
    uint64_t m_total_bytes;
    uint64_t m_files = 0;
    uint64_t m_bytes = 0;
    uint64_t m_shown_step = UINT64_MAX;  // percent (Terminal) or tenths (Lines) last shown
    uint64_t m_shown_files = UINT64_MAX;
    bool m_line_open = false;
    bool m_finished = false;
};

// Bytes as "12.3 MiB".
std::string format_bytes(uint64_t bytes);

// Seconds since 1970 as "2024-05-01 12:00:00 UTC" (proleptic Gregorian calendar).
std::string format_utc(uint64_t seconds);

}  // namespace kbo::release_tool
