// TCP on 127.0.0.1, the only network the tests use.
#pragma once

#include "temp_files.h"

#include <chrono>

namespace velto_test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A connection to 127.0.0.1:port; empty when nothing accepts there.
UniqueFd connect_loopback(int port);

// True once something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

} // namespace velto_test
