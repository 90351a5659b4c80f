/*
 * Builds Windows command lines and answers two questions about scripts and commands from their
 * text alone. windows_command_line quotes each argument by the chosen rules and joins the results
 * with single blanks; the other two functions stand on their own, and none of them shares state.
 */
#include "git_command_line.h"

namespace velto {

namespace {

std::string msvc_argument(const std::string& argument) {
    // An empty argument needs the quotes too: without them it would vanish between two blanks.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"*?[{~'") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string msys2_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\f\r\\\"{'?*~") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string windows_command_line(const std::vector<std::string>& argv, ArgumentRules rules) {
    std::string line;
    for (const std::string& argument : argv) {
        line +=
            (line.empty() ? "" : " ") +
            (rules == ArgumentRules::msys2 ? msys2_argument(argument) : msvc_argument(argument));
    }
    return line;
}

std::string script_interpreter(std::string_view start) {
    start = start.substr(0, script_start_length);
    if (start.size() < 4 || start.substr(0, 2) != "#!") {
        return "";
    }
    const size_t end = start.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        return "";
    }
    // For "#!/bin/sh -e" this is "/bin/sh -e"; the part after the last slash is "sh -e", and the
    // cut at the blank leaves "sh".
    const std::string_view line = start.substr(2, end - 2);
    const size_t slash = line.find_last_of("/\\");
    if (slash == std::string_view::npos) {
        return "";
    }
    const std::string_view program = line.substr(slash + 1);
    return std::string(program.substr(0, program.find(' ')));
}

bool needs_shell(const std::string& command) {
    // git's own list (run-command.c).
    return command.empty() ||
           command.find_first_of("|&;<>()$`\\\"' \t\n*?[#~=%") != std::string::npos;
}

} // namespace velto
