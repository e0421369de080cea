#pragma once
// The launcher's whole run: role selection, the role's sequence, the exit code.

#include <cstdint>

#include "launcher/roles.h"

namespace kbo::launcher {

// Exit codes read by other launcher processes.
inline constexpr uint32_t k_exit_ok = 0;
inline constexpr uint32_t k_exit_error = 1;
inline constexpr uint32_t k_exit_lock_taken = 2;
inline constexpr uint32_t k_exit_not_confirmed = 3;
inline constexpr uint32_t k_exit_smoke_fallback = 4;
inline constexpr uint32_t k_exit_update_failed = 10;

// Runs the launcher with the command-line arguments (without the program name) and
// returns the process's exit code. Every error of a role ends in the error report.
uint32_t main(const Args& args);

}  // namespace kbo::launcher
