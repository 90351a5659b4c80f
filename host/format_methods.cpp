// The editor's methods as velto-host's help lists them, and the closest name
// to a mistyped one.
#include "format.h"

#include <algorithm>
#include <numeric>
#include <sstream>

namespace velto_host {

namespace {

// `arguments` holds names separated by blanks, which command_line_usage_error splits and counts,
// so a name must not contain a blank. A line break in `what` starts a new line in the help.
struct MethodHelp {
    const char* name;
    const char* arguments;
    const char* what;
};

// The editor's interface, in the order the plug-in registers it.
const MethodHelp editor_methods[] = {
    {"_commit", "MESSAGE", "commits the staged changes (also a pending merge)"},
    {"_get_modified_files_data", "", "the changed files of the index and the working tree"},
    {"_get_remotes", "", "the names of the remotes"},
    {"_get_diff", "IDENTIFIER AREA",
     "the diff of one area, AREA by number:\n"
     "0 commit: what the commit IDENTIFIER (a revision) changed\n"
     "1 staged: the staged changes of the file IDENTIFIER\n"
     "2 unstaged: the unstaged changes of the file IDENTIFIER"},
    {"_get_vcs_name", "", "\"Git\""},
    {"_initialize", "PROJECT_PATH", "opens the repository (velto-host calls it itself)"},
    {"_shut_down", "", "releases the repository (velto-host calls it itself)"},
    {"_stage_file", "FILE_PATH", "stages a file"},
    {"_discard_file", "FILE_PATH", "throws away a file's unstaged changes"},
    {"_unstage_file", "FILE_PATH", "takes a file's changes out of the index"},
    {"_get_previous_commits", "MAX_COMMITS", "the history, newest first (MAX_COMMITS + 1 commits)"},
    {"_get_branch_list", "", "the current branch, then the other local branches"},
    {"_create_branch", "BRANCH_NAME", "creates a branch at HEAD"},
    {"_create_remote", "REMOTE_NAME REMOTE_URL", "adds a remote"},
    {"_get_current_branch_name", "", "the current branch"},
    {"_checkout_branch", "BRANCH_NAME", "switches to a branch"},
    {"_fetch", "REMOTE", "fetches from a remote"},
    {"_pull", "REMOTE", "fetches, then fast-forwards or merges"},
    {"_push", "REMOTE FORCE", "pushes the current branch; FORCE true or false"},
    {"_get_line_diff", "FILE_PATH TEXT", "the changed line ranges of TEXT against the staged file"},
    {"_set_credentials", "USERNAME PASSWORD SSH_PUBLIC_KEY SSH_PRIVATE_KEY SSH_PASSPHRASE",
     "the credentials for the next transfers"},
};

// Counts the insertions, deletions and replacements of single characters that turn one name into
// the other, keeping one row of the table instead of all: "_psh" and "_push" are 1 apart.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // With nothing of `a` used yet, reaching the first j characters of `b` takes j insertions.
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value to the left, which the loop overwrites before it is
        // needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // row[j] is still the previous row's value (a deletion), row[j - 1] already this row's
            // (an insertion), and `diagonal` stands for a replacement, which costs nothing when
            // the characters agree.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The arguments the editor passes as numbers.
bool number_argument(const std::string& name) {
    // The names must be spelled as in the `arguments` of editor_methods; a renamed argument would
    // silently lose its check.
    return name == "AREA" || name == "MAX_COMMITS";
}

// An optionally signed decimal integer, bare or as a JSON string.
bool whole_number(std::string text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    // The index of the first digit. A "-" alone fails, since its size of 1 is not greater than 1,
    // and so does empty text.
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digits &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Returns the complaint to show, or an empty string when there is none.
std::string command_line_usage_error(const std::string& method,
                                     const std::vector<std::string>& args) {
    const MethodHelp* help = nullptr;
    for (const MethodHelp& candidate : editor_methods) {
        if (method == candidate.name) {
            help = &candidate;
        }
    }
    if (help == nullptr) {
        return {}; // the plug-in says whether it knows the method
    }
    std::vector<std::string> names;
    // Splitting an empty `arguments` yields no names, so such a method asks for nothing.
    std::istringstream words(help->arguments);
    for (std::string word; words >> word;) {
        names.push_back(word);
    }
    // Must come before the loop below, which reads args[i] for every name. One argument for
    // _get_diff gives "_get_diff takes IDENTIFIER AREA; 1 argument given".
    if (args.size() < names.size()) {
        return method + " takes " + help->arguments + "; " + std::to_string(args.size()) +
               (args.size() == 1 ? " argument" : " arguments") + " given";
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (number_argument(names[i]) && !whole_number(args[i])) {
            // The argument is repeated as typed, so control characters in it are escaped before
            // they can reach the terminal.
            return method + ": " + names[i] + " must be a whole number, not " +
                   escape_control(args[i]);
        }
    }
    return {};
}

void print_methods_help(std::ostream& out) {
    out << "Methods (arguments in order):\n";
    for (const MethodHelp& method : editor_methods) {
        // The blank is added only before arguments, so that a method without them gets no trailing
        // one.
        std::string call =
            std::string(method.name) + (*method.arguments ? " " : "") + method.arguments;
        out << "  " << call << '\n';
        // The description, each of its lines wrapped to the width of a terminal.
        std::istringstream lines(method.what);
        for (std::string text; std::getline(lines, text);) {
            // Each word brings its own leading blank: text starts after 6 blanks here and after 8
            // on a wrapped line.
            std::string line = "     ";
            std::istringstream words(text);
            for (std::string word; words >> word;) {
                // The 1 is that blank. A line of 70 characters takes a word of 7, making 78; a
                // word of 8 moves to the next line. Words are not split.
                if (line.size() + 1 + word.size() > 78) {
                    out << line << '\n';
                    line = "       ";
                }
                line += ' ' + word;
            }
            out << line << '\n';
        }
    }
}

std::string closest_name(const std::string& name, const std::vector<std::string>& names) {
    std::string best;
    // One more than the largest distance accepted, as the test below is strict: a name of 6
    // characters allows 2 edits, one of 12 allows 4. With no candidate that near, the result stays
    // empty.
    size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const std::string& candidate : names) {
        const size_t distance = edit_distance(name, candidate);
        // Being strict, this keeps the earliest of equally close names.
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

} // namespace velto_host
