// Diffs and history laid out as git shows them at a terminal.
#include "format.h"

#include <algorithm>

namespace velto_host {

namespace {

std::string text_of(const Value& dictionary, const char* key) {
    const Value value = dictionary.get(key);
    return value.type() == Value::Type::String ? value.string() : value.as_string();
}

// A name or one-line text for the terminal.
std::string shown(const Value& dictionary, const char* key) {
    return escape_control(text_of(dictionary, key));
}

// "-12,3" as git writes a hunk side; the count is left out when it is 1.
std::string hunk_side(char sign, int64_t start, int64_t count) {
    std::string side = sign + std::to_string(start);
    if (count != 1) {
        side += "," + std::to_string(count);
    }
    return side;
}

std::string hunk_header(const Value& hunk) {
    return "@@ " + hunk_side('-', hunk.get("old_start").as_int(), hunk.get("old_lines").as_int()) +
           " " + hunk_side('+', hunk.get("new_start").as_int(), hunk.get("new_lines").as_int()) +
           " @@";
}

bool all_dictionaries(const Value& result) {
    const Array& elements = result.array();
    return std::all_of(elements.begin(), elements.end(), [](const Value& element) {
        return element.type() == Value::Type::Dictionary;
    });
}

const Array& array_at(const Value& dictionary, const char* key, Array& storage) {
    storage.clear();
    const Value value = dictionary.get(key);
    if (value.type() == Value::Type::Array) {
        storage = value.array();
    }
    return storage;
}

void print_diff_line(std::ostream& out, const Value& line, const Style& style) {
    const std::string status = text_of(line, "status");
    std::string content = text_of(line, "content");
    const char origin = status.empty() ? ' ' : status[0];
    if (origin == '=' || origin == '>' || origin == '<') {
        // The end-of-file marker comes as "\n\\ No newline at end of file\n".
        content.erase(0, content.find_first_not_of('\n'));
        if (content.empty() || content.back() != '\n') {
            content += '\n';
        }
        // The marker's own line break stays; anything else is escaped.
        content.pop_back();
        out << escape_control(content, true) << '\n';
        return;
    }
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    const char* color = origin == '+' ? style.green() : origin == '-' ? style.red() : "";
    out << color << origin << escape_control(content, true) << (*color ? style.reset() : "")
        << '\n';
}

} // namespace

void print_diff(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    for (const Value& file : result.array()) {
        const std::string old_path = shown(file, "old_path");
        const std::string new_path = shown(file, "new_path");
        out << style.bold() << "diff --git a/" << old_path << " b/" << new_path << style.reset()
            << '\n';
        Array hunks;
        if (array_at(file, "hunks", hunks).empty()) {
            out << "(no text to show: a binary file or a change of mode only)\n";
            continue;
        }
        out << style.bold() << "--- a/" << old_path << '\n'
            << "+++ b/" << new_path << style.reset() << '\n';
        for (const Value& hunk : hunks) {
            out << style.cyan() << hunk_header(hunk) << style.reset() << '\n';
            Array lines;
            for (const Value& line : array_at(hunk, "lines", lines)) {
                print_diff_line(out, line, style);
            }
        }
    }
}

void print_line_diff(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    for (const Value& hunk : result.array()) {
        const int64_t old_start = hunk.get("old_start").as_int();
        const int64_t old_lines = hunk.get("old_lines").as_int();
        const int64_t new_start = hunk.get("new_start").as_int();
        const int64_t new_lines = hunk.get("new_lines").as_int();
        out << style.cyan() << hunk_header(hunk) << style.reset() << "  ";
        const auto range = [](int64_t start, int64_t count) {
            return count == 1
                       ? "line " + std::to_string(start)
                       : "lines " + std::to_string(start) + "-" + std::to_string(start + count - 1);
        };
        if (old_lines == 0) {
            out << style.green() << "added " << range(new_start, new_lines) << style.reset();
        } else if (new_lines == 0) {
            out << style.red() << "removed old " << range(old_start, old_lines) << style.reset();
        } else {
            out << style.yellow() << "changed " << range(new_start, new_lines) << style.reset();
        }
        out << '\n';
    }
}

void print_commits(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    for (const Value& commit : result.array()) {
        const std::string message = text_of(commit, "message");
        const std::string subject = escape_control(message.substr(0, message.find('\n')), true);
        out << style.yellow() << shown(commit, "id") << style.reset() << ' ' << subject << '\n'
            << "    " << shown(commit, "author") << ", " << shown(commit, "date") << '\n';
    }
}

void print_recent_commits(std::ostream& out, const Value& commits, const Style& style) {
    out << '\n' << style.bold() << "Last commits:" << style.reset() << '\n';
    if (commits.type() == Value::Type::Array) {
        print_commits(out, commits, style);
    }
}

} // namespace velto_host
