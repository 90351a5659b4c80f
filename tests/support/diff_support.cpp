/*
 * Reads unified diff text line by line and builds the nested array and dictionary values that
 * tests compare with. parse_git_diff is a small state machine: a file line opens a file, a hunk
 * header opens a hunk, and the lines after it are numbered from the header's start values.
 * Finished hunks collect in one array and finished files in another, so each level must be closed
 * before the next of its kind opens. parse_hunk_headers shares the header reader and builds hunks
 * without lines.
 */
#include "diff_support.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace velto_test {

using velto_host::Array;
using velto_host::make_dictionary;
using velto_host::Value;

namespace {

struct HunkHeader {
    int64_t old_start = 0, old_lines = 1, new_start = 0, new_lines = 1;
};

// "@@ -a[,b] +c[,d] @@ ..."; a count left out is 1.
bool read_hunk_header(const std::string& line, HunkHeader& header) {
    // Four forms are tried, and b and d go back to 1 before a form that lacks them, because a
    // failed sscanf may already have stored some numbers. For "@@ -3,2 +5 @@" the first try stores
    // 3, 2 and 5 but returns 3, the second fails at the comma, and the third gives {3, 2, 5, 1}.
    long long a = 0, b = 1, c = 0, d = 1;
    if (std::sscanf(line.c_str(), "@@ -%lld,%lld +%lld,%lld @@", &a, &b, &c, &d) == 4 ||
        (b = 1, std::sscanf(line.c_str(), "@@ -%lld +%lld,%lld @@", &a, &c, &d) == 3) ||
        (d = 1, std::sscanf(line.c_str(), "@@ -%lld,%lld +%lld @@", &a, &b, &c) == 3) ||
        (b = 1, d = 1, std::sscanf(line.c_str(), "@@ -%lld +%lld @@", &a, &c) == 2)) {
        header = {a, b, c, d};
        return true;
    }
    return false;
}

// A line feed ends a line rather than separating two, so "a\n\nb\n" gives "a", "" and "b" with no
// empty entry at the end. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Value hunk_value(const HunkHeader& h, Array lines, bool with_lines) {
    // Entry by entry: GCC 12 misreads an initializer list of these under ASan.
    Value hunk{velto_host::Dictionary{}};
    hunk.set(Value("old_start"), Value(h.old_start));
    hunk.set(Value("new_start"), Value(h.new_start));
    hunk.set(Value("old_lines"), Value(h.old_lines));
    hunk.set(Value("new_lines"), Value(h.new_lines));
    if (with_lines) {
        hunk.set(Value("lines"), Value(std::move(lines)));
    }
    return hunk;
}

} // namespace

Value parse_git_diff(const std::string& output) {
    Array files;
    std::string path;
    Array hunks;
    bool in_file = false;
    bool in_hunk = false;
    HunkHeader header;
    HunkHeader next_header;
    Array lines;
    int64_t old_line = 0, new_line = 0;

    // Both closers do nothing when nothing is open, so they can be called at every boundary. The
    // clear() after the move matters: a moved-from array has no promised content, and the next
    // hunk fills the same variable.
    const auto end_hunk = [&] {
        if (in_hunk) {
            hunks.push_back(hunk_value(header, std::move(lines), true));
            lines.clear();
        }
        in_hunk = false;
    };
    const auto end_file = [&] {
        end_hunk();
        if (in_file) {
            files.push_back(make_dictionary({{"new_path", Value(path)},
                                             {"old_path", Value(path)},
                                             {"hunks", Value(std::move(hunks))}}));
            hunks.clear();
        }
        in_file = false;
    };

    for (const std::string& line : split_lines(output)) {
        if (line.rfind("diff --git ", 0) == 0) {
            end_file();
            in_file = true;
            // "diff --git a/x.txt b/x.txt" gives "x.txt": the last " b/" is found and its three
            // characters are skipped. The same path serves as old and new path.
            path = line.substr(line.rfind(" b/") + 3);
        } else if (line.rfind("@@ ", 0) == 0 && read_hunk_header(line, next_header)) {
            end_hunk();
            header = next_header;
            in_hunk = true;
            old_line = header.old_start;
            new_line = header.new_start;
        } else if (in_hunk && line.rfind("\\ ", 0) == 0) {
            // The previous line has no line feed; libgit2 adds a marker line
            // whose origin names the side that would gain one.
            Value& last = lines.back();
            std::string content = last.get("content").string();
            if (!content.empty() && content.back() == '\n') {
                content.pop_back();
            }
            last.set("content", Value(content));
            const std::string status = last.get("status").string();
            // An added last line without a line feed gets "<", a removed one ">", and a context
            // line "=". The marker repeats the line numbers of the line it follows.
            const char* marker = status == "+" ? "<" : status == "-" ? ">" : "=";
            lines.push_back(make_dictionary({{"new_line", last.get("new_line")},
                                             {"old_line", last.get("old_line")},
                                             {"content", Value("\n\\ No newline at end of file\n")},
                                             {"status", Value(marker)}}));
        } else if (in_hunk && !line.empty() &&
                   (line[0] == ' ' || line[0] == '+' || line[0] == '-')) {
            const char origin = line[0];
            // A line missing on one side gets -1 there and does not advance that side's counter.
            // From old 5 and new 5, the lines "-a", "+b", " c" are numbered (5,-1), (-1,5) and
            // (6,6).
            const int64_t old_number = origin == '+' ? -1 : old_line++;
            const int64_t new_number = origin == '-' ? -1 : new_line++;
            std::string content = line.substr(1) + "\n";
            content = content.substr(0, content.find('\0'));
            lines.push_back(make_dictionary({{"new_line", Value(new_number)},
                                             {"old_line", Value(old_number)},
                                             {"content", Value(content)},
                                             {"status", Value(std::string(1, origin))}}));
        } else {
            // Header lines such as "index" or "--- a/x" land here. They are not taken for removed
            // lines because the "diff --git" line before them has already closed the hunk.
            end_hunk();
        }
    }
    // The last file has no following header to close it.
    end_file();
    return Value(std::move(files));
}

Value parse_hunk_headers(const std::string& output) {
    Array hunks;
    HunkHeader header;
    for (const std::string& line : split_lines(output)) {
        if (line.rfind("@@ ", 0) == 0 && read_hunk_header(line, header)) {
            hunks.push_back(hunk_value(header, {}, false));
        }
    }
    return Value(std::move(hunks));
}

} // namespace velto_test
