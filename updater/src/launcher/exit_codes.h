#pragma once
// The launcher's exit codes: an interface between launcher processes, which may be
// different builds (a version launcher is the one shipped in its version folder).

#include <cstdint>

namespace kbo::launcher {

inline constexpr uint32_t k_exit_ok = 0;
inline constexpr uint32_t k_exit_error = 1;
inline constexpr uint32_t k_exit_lock_taken = 2;
inline constexpr uint32_t k_exit_not_confirmed = 3;
inline constexpr uint32_t k_exit_smoke_fallback = 4;
inline constexpr uint32_t k_exit_update_failed = 10;

}  // namespace kbo::launcher
