#pragma once
// The launcher's whole run: which role the running executable plays, that role's
// sequence, and the exit code it ends with.

#include <cstdint>

#include "launcher/roles.h"

namespace kbo::launcher {

// Runs the launcher with the command-line arguments (without the program name) and
// returns the process's exit code: the installed launcher's sequence, or a version
// launcher's role. Every error of a role ends in the error report.
uint32_t run_launcher(const Args& args);

}  // namespace kbo::launcher
