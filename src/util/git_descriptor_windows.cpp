/*
 * Closes through the C runtime's _close, as these are not Win32 handles.
 */
#include "git_descriptor.h"

#include <io.h>

namespace velto {

void close_descriptor(int fd) {
    _close(fd);
}

} // namespace velto
