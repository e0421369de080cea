#pragma once
// The operating system's cryptographic random source.

#include <span>

#include "common/error.h"

namespace kbo::platform {

// Fills `out` completely from the OS random source; the OS error on failure.
Status fill_random(std::span<unsigned char> out);

}  // namespace kbo::platform
