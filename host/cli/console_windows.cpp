#include "console.h"
#include "wide.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace velto_host {

namespace {

HANDLE handle_of(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Set once by prepare_standard_streams: a console that took escape
// sequences. An older console that refuses them gets neither colour nor the
// redrawn line.
bool escapes_on[2] = {false, false};

bool enable_escapes(StandardStream stream) {
    const HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
        return false; // a pipe or a file
    }
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

} // namespace

void prepare_standard_streams() {
    // Our output is UTF-8; the console shows it as such.
    SetConsoleOutputCP(CP_UTF8);
    escapes_on[0] = enable_escapes(StandardStream::output);
    escapes_on[1] = enable_escapes(StandardStream::error);
    // Bytes as they are: the JSON lines and diffs keep their "\n", and an
    // input line's "\r\n" is the reader's to handle.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool is_terminal(StandardStream stream) {
    return escapes_on[stream == StandardStream::output ? 0 : 1];
}

size_t terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle_of(StandardStream::output), &info)) {
        return 0;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(narrow(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

long read_standard_input(char* buffer, size_t size) {
    const unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(size, INT_MAX));
    return _read(_fileno(stdin), buffer, chunk);
}

} // namespace velto_host
