// How the allocator treats what a call frees, for a process that makes one
// call after another: memory_linux.cpp (glibc), memory_macos.cpp and
// memory_windows.cpp (nothing to set).
#pragma once

namespace velto_host {

// Keeps large freed buffers for the next call instead of handing them back
// to the system at once. Called once, at start.
void keep_freed_memory();

} // namespace velto_host
