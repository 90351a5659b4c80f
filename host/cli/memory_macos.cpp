// Written for macOS, not built here (docs/macos.md).
#include "memory.h"

namespace velto_host {

// The system allocator keeps freed regions for reuse by itself.
void keep_freed_memory() {}

} // namespace velto_host
