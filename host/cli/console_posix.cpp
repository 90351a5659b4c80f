/*
 * Answers each question by asking the system at the time of the call and keeps no state, so the
 * functions need no set-up and no order between them.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace velto_host {

void prepare_standard_streams() {}

bool is_terminal(StandardStream stream) {
    return isatty(stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

size_t terminal_width() {
    winsize size{};
    // The call fails when standard output is no terminal, such as a pipe.
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

long read_standard_input(char* buffer, size_t size) {
    ssize_t count;
    do {
        count = read(STDIN_FILENO, buffer, size);
    } while (count < 0 && errno == EINTR);
    return static_cast<long>(count);
}

} // namespace velto_host
