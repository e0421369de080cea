#pragma once
// What a file must hold: its exact size and SHA-256, and the name its errors carry.

#include <cstdint>
#include <string_view>

namespace kbo {

// Views into texts that outlive the check (a manifest entry's path and digest).
struct ExpectedContent {
    std::string_view name;    // named in the errors, e.g. a package path
    uint64_t size = 0;        // exact size in bytes
    std::string_view sha256;  // 64 lower-case hex digits
};

}  // namespace kbo
