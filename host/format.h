// How velto-host shows a session to a person at a terminal: output lines as
// the editor's output panel shows them, pop-ups, and results laid out.
#pragma once

#include "plugin_host.h"

#include <ostream>
#include <string>

namespace velto_host {

struct Style {
    bool color = false; // ANSI colours, when standard output is a terminal
    const char* red() const { return color ? "\033[31m" : ""; }
    const char* green() const { return color ? "\033[32m" : ""; }
    const char* yellow() const { return color ? "\033[33m" : ""; }
    const char* cyan() const { return color ? "\033[36m" : ""; }
    const char* bold() const { return color ? "\033[1m" : ""; }
    const char* reset() const { return color ? "\033[0m" : ""; }
};

void print_output_line(std::ostream& out, const OutputLine& line, const Style& style);
void print_popup(std::ostream& out, const std::string& text, const Style& style);
void print_call(std::ostream& out, const std::string& method, const CallResult& call,
                const Style& style);

// A result in the generic layout: strings as they are, arrays one element a
// line, dictionaries as JSON.
void print_generic_result(std::ostream& out, const Value& result);

// _get_modified_files_data as the editor's panel shows it: the staged area,
// then the unstaged area, each file with its change.
void print_status_files(std::ostream& out, const Value& files, const Style& style);
// _get_branch_list: the current branch marked, then the other local branches.
void print_branch_list(std::ostream& out, const Value& branches, const Style& style);
// Diffs in the layout of `git diff`: file headers, hunk headers, lines.
void print_diff(std::ostream& out, const Value& result, const Style& style);
// The changed ranges of an edited text, one hunk header a line with what changed.
void print_line_diff(std::ostream& out, const Value& result, const Style& style);
// The history as a compact `git log`: id and subject, then author and date.
void print_commits(std::ostream& out, const Value& result, const Style& style);
// The panel's part for the history: the newest few commits.
void show_recent_commits(PluginHost& host, std::ostream& out, const Style& style);

// What `velto-host PROJECT` shows with no method: the editor's panel.
void show_panel(PluginHost& host, std::ostream& out, const Style& style);

} // namespace velto_host
