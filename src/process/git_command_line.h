// The text rules of starting a program on Windows, kept apart from the
// Windows runner (git_process_windows.cpp) so that every platform checks
// them: how a command line carries the arguments, which interpreter a
// script's "#!" line names, and which commands need the shell. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// `argv` as one command line that the MSVC runtime (and CommandLineToArgvW)
// splits back into the same arguments: an argument is quoted when it holds
// a blank or a quote, a quote inside is escaped with a backslash and the
// backslashes before it (or before the closing quote) are doubled. Also
// quoted when it holds what the MSYS2 runtime of sh would otherwise expand
// as a pattern ("*", "?", "[", "{", "~", "'").
std::string windows_command_line(const std::vector<std::string>& argv);

// The interpreter that `start`, the first bytes of a script, names in its
// "#!" line, read as Git for Windows reads it: the last part of the path,
// without options ("#!/usr/bin/env bash" gives "env"); "" when there is no
// such line within the first 99 bytes.
std::string script_interpreter(std::string_view start);
constexpr size_t script_start_length = 99;

// Whether git hands `command` (a line of the configuration) to the shell:
// when it is empty or holds one of the shell's special characters or a
// blank; else it is a program's name, started directly.
bool needs_shell(const std::string& command);

} // namespace velto
