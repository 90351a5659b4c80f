// Diffs and history laid out as git shows them at a terminal.
#include "format.h"

#include <algorithm>

namespace velto_host {

namespace {

// The text at `key` where it lies; another value as its text, in `storage`.
std::string_view text_in(const Value& dictionary, const char* key, std::string& storage) {
    const Value* value = dictionary.find(key);
    if (value == nullptr) {
        return {};
    }
    if (value->type() == Value::Type::String) {
        return value->string();
    }
    storage = value->as_string();
    return storage;
}

std::string text_of(const Value& dictionary, const char* key) {
    std::string storage;
    return std::string(text_in(dictionary, key, storage));
}

// A name or one-line text for the terminal.
std::string shown(const Value& dictionary, const char* key) {
    return escape_control(text_of(dictionary, key));
}

int64_t number_in(const Value& dictionary, const char* key) {
    const Value* value = dictionary.find(key);
    return value != nullptr ? value->as_int() : 0;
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
    return "@@ " + hunk_side('-', number_in(hunk, "old_start"), number_in(hunk, "old_lines")) +
           " " + hunk_side('+', number_in(hunk, "new_start"), number_in(hunk, "new_lines")) + " @@";
}

bool all_dictionaries(const Value& result) {
    const Array& elements = result.array();
    return std::all_of(elements.begin(), elements.end(), [](const Value& element) {
        return element.type() == Value::Type::Dictionary;
    });
}

// The array at `key`; an empty one for anything else.
const Array& array_in(const Value& dictionary, const char* key) {
    static const Array none;
    const Value* value = dictionary.find(key);
    return value != nullptr && value->type() == Value::Type::Array ? value->array() : none;
}

void append_diff_line(std::string& block, const Value& line, const Style& style) {
    std::string status_storage;
    std::string content_storage;
    const std::string_view status = text_in(line, "status", status_storage);
    std::string_view content = text_in(line, "content", content_storage);
    const char origin = status.empty() ? ' ' : status[0];
    if (origin == '=' || origin == '>' || origin == '<') {
        // The end-of-file marker comes as "\n\\ No newline at end of file\n":
        // its own line break stays; anything else is escaped.
        const size_t text_at = content.find_first_not_of('\n');
        content.remove_prefix(text_at == std::string_view::npos ? content.size() : text_at);
        if (!content.empty() && content.back() == '\n') {
            content.remove_suffix(1);
        }
        append_escaped(block, content, true);
        block += '\n';
        return;
    }
    if (!content.empty() && content.back() == '\n') {
        content.remove_suffix(1);
    }
    const char* color = origin == '+' ? style.green() : origin == '-' ? style.red() : "";
    block += color;
    block += origin;
    append_escaped(block, content, true);
    if (*color) {
        block += style.reset();
    }
    block += '\n';
}

} // namespace

void print_diff(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    std::string block;
    for (const Value& file : result.array()) {
        const std::string old_path = shown(file, "old_path");
        const std::string new_path = shown(file, "new_path");
        block.append(style.bold()).append("diff --git a/").append(old_path).append(" b/");
        block.append(new_path).append(style.reset()).append("\n");
        const Array& hunks = array_in(file, "hunks");
        if (hunks.empty()) {
            block += "(no text to show: a binary file or a change of mode only)\n";
            continue;
        }
        block.append(style.bold()).append("--- a/").append(old_path).append("\n");
        block.append("+++ b/").append(new_path).append(style.reset()).append("\n");
        for (const Value& hunk : hunks) {
            block.append(style.cyan()).append(hunk_header(hunk)).append(style.reset());
            block += '\n';
            for (const Value& line : array_in(hunk, "lines")) {
                append_diff_line(block, line, style);
                spill(out, block);
            }
        }
    }
    spill(out, block, 1);
}

void print_line_diff(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    for (const Value& hunk : result.array()) {
        const int64_t old_start = number_in(hunk, "old_start");
        const int64_t old_lines = number_in(hunk, "old_lines");
        const int64_t new_start = number_in(hunk, "new_start");
        const int64_t new_lines = number_in(hunk, "new_lines");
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
    std::string block;
    std::string storage;
    for (const Value& commit : result.array()) {
        block += style.yellow();
        append_escaped(block, text_in(commit, "id", storage));
        block.append(style.reset()).append(" ");
        const std::string_view message = text_in(commit, "message", storage);
        append_escaped(block, message.substr(0, message.find('\n')), true);
        block += "\n    ";
        append_escaped(block, text_in(commit, "author", storage));
        block += ", ";
        append_escaped(block, text_in(commit, "date", storage));
        block += '\n';
        spill(out, block);
    }
    spill(out, block, 1);
}

void print_recent_commits(std::ostream& out, const Value& commits, const Style& style) {
    out << '\n' << style.bold() << "Last commits:" << style.reset() << '\n';
    if (commits.type() == Value::Type::Array) {
        print_commits(out, commits, style);
    }
}

} // namespace velto_host
