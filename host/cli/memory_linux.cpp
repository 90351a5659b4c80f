#include "memory.h"

#include <malloc.h>

namespace velto_host {

// The large buffers a call frees (an argument's text, libgit2's diff tables,
// a long result) are kept for the next one. By default glibc unmaps or trims
// them at once, and every call then faults them back in page by page, a
// third of a large line diff's time.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // glibc's upper limit
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

} // namespace velto_host
