/*
 * Closes through POSIX close, whose result is not passed on.
 */
#include "git_descriptor.h"

#include <unistd.h>

namespace velto {

void close_descriptor(int fd) {
    close(fd);
}

} // namespace velto
