#pragma once
// The loopback network facilities the launcher itself needs.

#include <cstdint>

#include "common/error.h"

namespace kbo::platform {

// Opens a TCP listener on 127.0.0.1 with a port the OS picks, reads the port and closes
// the listener again: the port was free a moment ago but is not held.
Result<uint16_t> probe_free_loopback_port();

// Whether a TCP connection to 127.0.0.1:`port` is accepted now (it is closed again at
// once): a server started on that port is listening. A refused connection is false;
// other failures are the OS error.
Result<bool> loopback_port_accepts(uint16_t port);

}  // namespace kbo::platform
