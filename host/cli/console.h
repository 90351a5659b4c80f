// What velto-host needs of its process's standard streams and command line,
// one implementation per platform: console_posix.cpp (isatty, the terminal's
// size, read) and console_windows.cpp (the console's UTF-8 code page and
// escape sequences, binary standard input and output, the UTF-16 command
// line). Called from main's thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velto_host {

enum class StandardStream { output, error };

// Readies the standard streams, once, before anything is written: on Windows
// a console then shows UTF-8 and takes escape sequences, and standard input
// and output carry bytes as they are ("\n" stays "\n"). Nothing on POSIX.
void prepare_standard_streams();

// Whether `stream` is a terminal that shows escape sequences (colour, the
// progress line redrawn in place); false for a pipe or a file.
bool is_terminal(StandardStream stream);

// Standard output's terminal width in columns; 0 when unknown.
size_t terminal_width();

// The program's arguments, argv[0] first, in UTF-8 (Windows hands main()
// the ANSI code page's instead).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Reads at most `size` bytes of standard input into `buffer`: the count, 0
// at its end, -1 on a read error. An interrupted read is retried.
long read_standard_input(char* buffer, size_t size);

} // namespace velto_host
