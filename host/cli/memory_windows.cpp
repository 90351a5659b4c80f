#include "memory.h"

namespace velto_host {

// The process heap keeps freed blocks for reuse by itself.
void keep_freed_memory() {}

} // namespace velto_host
