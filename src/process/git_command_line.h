// The text rules of starting a program on Windows, kept apart from the
// Windows runner (git_process_windows.cpp) so that every platform checks
// them: how a command line carries the arguments, which interpreter a
// script's "#!" line names, and which commands need the shell. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// How a program splits its command line back into arguments: the MSVC
// runtime's rules (CommandLineToArgvW), or those of the MSYS2 runtime that
// Git for Windows' sh.exe is built on.
enum class ArgumentRules { msvc, msys2 };

// `argv` as one command line that the program splits back into the same
// arguments, quoted as Git for Windows quotes them. MSVC: an argument is
// quoted when it holds a blank or a quote, a quote inside is escaped with a
// backslash and the backslashes before it (or before the closing quote) are
// doubled. MSYS2: quoted when it holds a blank, a backslash or a quote, and
// each backslash and quote inside escaped with a backslash. Both also quote
// what the MSYS2 runtime would otherwise expand as a pattern ("*", "?",
// "{", "~", "'"; "[" too under the MSVC rules).
std::string windows_command_line(const std::vector<std::string>& argv, ArgumentRules rules);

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
