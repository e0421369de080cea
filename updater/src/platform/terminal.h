#pragma once
// Whether the process's standard streams lead to a terminal.

namespace kbo::platform {

// Whether standard error is a terminal (an interactive console), so that a progress
// line may be redrawn in place.
bool stderr_is_terminal();

}  // namespace kbo::platform
