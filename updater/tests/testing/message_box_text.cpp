// Reads the message box a launcher shows, for the Windows scenarios of
// tools/test-windows.sh: finds the top-level dialog with the given caption, prints its
// caption and text (UTF-8, one per line) and closes it with its OK button.
// Exit codes: 0 found and closed, 1 no such box within the wait, 2 bad arguments.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The static control of a message box that holds its text.
constexpr int k_message_box_text_id = 0xFFFF;

struct Search {
    std::wstring caption;
    HWND found = nullptr;
};

BOOL CALLBACK match(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    if (search->caption == title && ::GetDlgItem(window, k_message_box_text_id) != nullptr) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    Search search{argv[1]};
    const int wait_ms = _wtoi(argv[2]);
    // The box belongs to another process that may not have opened it yet; asking the
    // window list again is the only way to see it appear.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (search.found == nullptr) {
        ::EnumWindows(&match, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) break;
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    wchar_t text[4096] = {};
    ::GetDlgItemTextW(search.found, k_message_box_text_id, text, 4096);
    const std::string line = utf8(search.caption) + "\n" + utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ::PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    return 0;
}
