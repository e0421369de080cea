// The process entry point of the Windows program (GUI subsystem, no console): collects
// the arguments from the command line as UTF-16, runs the launcher and ends the
// process with its exit code, all 32 bits of it.
#include <windows.h>
#include <shellapi.h>

#include "launcher/launcher.h"
#include "platform/process.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    kbo::platform::set_process_signals();
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // Without its arguments the launcher cannot know its role; guessing none would
    // start the wrong sequence.
    if (argv == nullptr) return static_cast<int>(kbo::launcher::k_exit_error);
    kbo::launcher::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return static_cast<int>(kbo::launcher::main(args));
}
