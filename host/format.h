// How velto-host shows a session to a person at a terminal: output lines as
// the editor's output panel shows them, pop-ups, and results laid out.
#pragma once

#include "plugin_host.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velto_host {

struct Style {
    bool color = false; // ANSI colours
    const char* red() const { return color ? "\033[31m" : ""; }
    const char* green() const { return color ? "\033[32m" : ""; }
    const char* yellow() const { return color ? "\033[33m" : ""; }
    const char* cyan() const { return color ? "\033[36m" : ""; }
    const char* bold() const { return color ? "\033[1m" : ""; }
    const char* reset() const { return color ? "\033[0m" : ""; }
};

// Text from the repository, a server or the plug-in made safe for a
// terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become escapes such as \n, \x1b, \u009b, \xff. Tabs stay with `keep_tabs`.
std::string escape_control(std::string_view text, bool keep_tabs = false);
// The same, appended to `out`: a long result is laid out in one buffer.
void append_escaped(std::string& out, std::string_view text, bool keep_tabs = false);

// Writes `block` to `out` and empties it once it holds `at_least` bytes: a
// long result is laid out in one buffer that goes out in large pieces.
constexpr size_t block_size = 1 << 16;
void spill(std::ostream& out, std::string& block, size_t at_least = block_size);

void print_output_line(std::ostream& out, const OutputLine& line, const Style& style);
void print_popup(std::ostream& out, const std::string& text, const Style& style);
// A method's result in the layout of its kind.
void print_result(std::ostream& out, const std::string& method, const Value& result,
                  const Style& style);

// The kind of a transfer progress line ("Received ", "Writing Objects: ",
// "remote: Counting objects: ", ...): its text before the first digit.
// Empty for every other line.
std::string progress_kind(const OutputLine& line);

struct ConsoleOptions {
    Style out_style;     // standard output
    Style err_style;     // standard error
    bool redraw = false; // standard output is a terminal that can redraw a line
    size_t width = 0;    // its columns; 0 when unknown
};

// Shows output lines and pop-ups the moment the plug-in makes them: prints
// on `out`; warnings, errors and pop-ups on `err`. With `redraw`, a run of
// progress lines of one kind is drawn over in place on one line.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, ConsoleOptions options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void line(const OutputLine& line);
    void popup(const std::string& text);
    // Ends a line drawn in place.
    void finish();
    // Standard output for results, after finish().
    std::ostream& out();
    const ConsoleOptions& options() const { return options_; }

private:
    void redraw(const std::string& kind, const std::string& text);

    std::ostream& out_;
    std::ostream& err_;
    ConsoleOptions options_;
    std::string drawn_kind_; // of the line drawn in place, empty when none
};

// The editor's methods with their arguments, for --help.
void print_methods_help(std::ostream& out);
// Why a call of one of the editor's methods typed on the command line cannot
// be what was meant (too few arguments, a number argument that is none), or
// "" when it can.
std::string command_line_usage_error(const std::string& method,
                                     const std::vector<std::string>& args);
// The name in `names` closest to the mistyped `name`; empty if none is close.
std::string closest_name(const std::string& name, const std::vector<std::string>& names);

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
// The parts of the editor's panel, which `velto-host PROJECT` shows with no
// method, each from what the plug-in answered: the title, the current
// branch, the local branches, then the status files and the newest commits.
void print_panel_title(std::ostream& out, const Value& vcs_name, const std::string& project_dir,
                       const Style& style);
void print_current_branch(std::ostream& out, const Value& branch_name);
void print_local_branches(std::ostream& out, const Value& branches, const Style& style);
void print_recent_commits(std::ostream& out, const Value& commits, const Style& style);

} // namespace velto_host
