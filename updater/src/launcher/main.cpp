// The launcher's process entry point: its arguments in the system's own form, the
// launcher run, and its exit code (all 32 bits of it where the system keeps them).
#include "launcher/exit_codes.h"
#include "launcher/role_dispatch.h"
#include "platform/arguments.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    kbo::platform::set_process_signals();
    auto args = kbo::platform::native_arguments(argc, argv);
    // Without its arguments the launcher cannot know its role; guessing none would
    // start the wrong sequence.
    if (!args.ok()) return static_cast<int>(kbo::launcher::k_exit_error);
    return static_cast<int>(kbo::launcher::run_launcher(*args));
}
