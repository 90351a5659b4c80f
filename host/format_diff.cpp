// Diffs and history laid out as git shows them at a terminal.
#include "format.h"

#include <algorithm>

namespace velto_host {

namespace {

// The text of a value where it lies; another value as its text, in
// `storage`; empty for none.
std::string_view text_of(const Value* value, std::string& storage) {
    // A null pointer reads as empty text, so a caller can hand on an absent field unchecked.
    if (value == nullptr) {
        return {};
    }
    // The view points into the value itself here and into `storage` below, so it holds only while
    // the value lives and until `storage` is used for the next field.
    if (value->type() == Value::Type::String) {
        return value->string();
    }
    storage = value->as_string();
    return storage;
}

int64_t number_of(const Value* value) {
    // An absent number counts as 0, which put_hunk_side prints and print_line_diff takes for an
    // empty side.
    return value != nullptr ? value->as_int() : 0;
}

// An array value; an empty one for anything else.
const Array& array_of(const Value* value) {
    // Static, so that the reference returned still points at something after the call.
    static const Array none;
    return value != nullptr && value->type() == Value::Type::Array ? value->array() : none;
}

bool all_dictionaries(const Value& result) {
    // `result` must already be an array; its type is not tested here. An empty array passes, and
    // the printers then write no entries.
    const Array& elements = result.array();
    return std::all_of(elements.begin(), elements.end(), [](const Value& element) {
        return element.type() == Value::Type::Dictionary;
    });
}

// A hunk's numbers, in the order of hunk_fields.
constexpr std::array<std::string_view, 5> hunk_fields = {"old_start", "old_lines", "new_start",
                                                         "new_lines", "lines"};
using HunkFields = Fields<hunk_fields.size()>;
// Indexes into the array that a HunkFields lookup gives; their order must stay that of
// hunk_fields.
enum { old_start, old_lines, new_start, new_lines, hunk_lines };

// "-12,3" as git writes a hunk side; the count is left out when it is 1.
void put_hunk_side(OutputBlock& out, char sign, int64_t start, int64_t count) {
    // Start 12 and count 3 after '-' give "-12,3"; start 7 and count 1 after '+' give "+7". A
    // count of 0 is written out.
    out << sign << start;
    if (count != 1) {
        out << ',' << count;
    }
}

// Old start 12 with 3 lines and new start 12 with 4 lines give "@@ -12,3 +12,4 @@". The caller
// adds the colors and the line break.
void put_hunk_header(OutputBlock& out, const std::array<const Value*, 5>& hunk) {
    out << "@@ ";
    put_hunk_side(out, '-', number_of(hunk[old_start]), number_of(hunk[old_lines]));
    out << ' ';
    put_hunk_side(out, '+', number_of(hunk[new_start]), number_of(hunk[new_lines]));
    out << " @@";
}

using LineFields = Fields<2>;

void put_diff_line(OutputBlock& block, const std::array<const Value*, 2>& line,
                   const Style& style) {
    // Two storages, because the views of status and content are in use at the same time.
    std::string status_storage;
    std::string content_storage;
    const std::string_view status = text_of(line[0], status_storage);
    std::string_view content = text_of(line[1], content_storage);
    const char origin = status.empty() ? ' ' : status[0];
    // These three origins mark a note about the end of the file, which is printed without an
    // origin column or color. An empty status has become a blank above and is treated as a context
    // line.
    if (origin == '=' || origin == '>' || origin == '<') {
        // The end-of-file marker comes as "\n\\ No newline at end of file\n":
        // its own line break stays; anything else is escaped.
        const size_t text_at = content.find_first_not_of('\n');
        // Content made of nothing but line breaks has no text to find; the whole of it is then
        // removed, since npos is no valid length to cut.
        content.remove_prefix(text_at == std::string_view::npos ? content.size() : text_at);
        if (!content.empty() && content.back() == '\n') {
            content.remove_suffix(1);
        }
        append_escaped(block, content, true);
        block.put('\n');
        return;
    }
    // Just one line break is cut, the one put back at the end. Others are escaped by
    // append_escaped, so "a\n\n" comes out as a followed by a visible \n, and one diff line stays
    // one output line.
    if (!content.empty() && content.back() == '\n') {
        content.remove_suffix(1);
    }
    const char* color = origin == '+' ? style.green() : origin == '-' ? style.red() : "";
    block << color << origin;
    append_escaped(block, content, true);
    // An empty color means that nothing was switched on, so there is nothing to reset.
    if (*color) {
        block << style.reset();
    }
    block.put('\n');
}

} // namespace

void print_diff(std::ostream& out, const Value& result, const Style& style) {
    // The loops below look up fields by name, which needs dictionaries; a result of another shape
    // is printed generically.
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    OutputBlock block(out);
    // The order of the names is the order of the indexes below. Files, hunks and lines have a
    // lookup each, so `numbers` can stay in use while the lines of its hunk are looked up.
    Fields<3> file_fields({"old_path", "new_path", "hunks"});
    HunkFields hunk_fields_of(hunk_fields);
    LineFields line_fields({"status", "content"});
    std::string storage;
    for (const Value& file : result.array()) {
        const std::array<const Value*, 3>& fields = file_fields.of(file);
        // escape_control returns a string of its own, so the next line may reuse `storage`.
        const std::string old_path = escape_control(text_of(fields[0], storage));
        const std::string new_path = escape_control(text_of(fields[1], storage));
        block << style.bold() << "diff --git a/" << old_path << " b/" << new_path << style.reset()
              << '\n';
        const Array& hunks = array_of(fields[2]);
        // Hunks that are absent or no array end up here too, as array_of turns them into an empty
        // array.
        if (hunks.empty()) {
            block << "(no text to show: a binary file or a change of mode only)\n";
            continue;
        }
        block << style.bold() << "--- a/" << old_path << '\n';
        block << "+++ b/" << new_path << style.reset() << '\n';
        for (const Value& hunk : hunks) {
            const std::array<const Value*, 5>& numbers = hunk_fields_of.of(hunk);
            block << style.cyan();
            put_hunk_header(block, numbers);
            block << style.reset() << '\n';
            // A hunk without lines prints its header alone.
            for (const Value& line : array_of(numbers[hunk_lines])) {
                put_diff_line(block, line_fields.of(line), style);
                block.spill();
            }
        }
    }
}

void print_line_diff(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    OutputBlock block(out);
    HunkFields fields(hunk_fields);
    const auto range = [&block](int64_t start, int64_t count) {
        if (count == 1) {
            block << "line " << start;
        } else {
            block << "lines " << start << '-' << start + count - 1;
        }
    };
    for (const Value& hunk : result.array()) {
        const std::array<const Value*, 5>& numbers = fields.of(hunk);
        const int64_t old_count = number_of(numbers[old_lines]);
        const int64_t new_count = number_of(numbers[new_lines]);
        block << style.cyan();
        put_hunk_header(block, numbers);
        block << style.reset() << "  ";
        if (old_count == 0) {
            block << style.green() << "added ";
            range(number_of(numbers[new_start]), new_count);
        } else if (new_count == 0) {
            block << style.red() << "removed old ";
            range(number_of(numbers[old_start]), old_count);
        } else {
            block << style.yellow() << "changed ";
            range(number_of(numbers[new_start]), new_count);
        }
        block << style.reset() << '\n';
        block.spill();
    }
}

void print_commits(std::ostream& out, const Value& result, const Style& style) {
    if (!all_dictionaries(result)) {
        print_generic_result(out, result);
        return;
    }
    OutputBlock block(out);
    Fields<4> fields({"id", "message", "author", "date"});
    std::string storage;
    for (const Value& commit : result.array()) {
        const std::array<const Value*, 4>& field = fields.of(commit);
        block << style.yellow();
        append_escaped(block, text_of(field[0], storage));
        block << style.reset() << ' ';
        // The view may point into `storage`, so the message has to be written before the author is
        // read into it.
        const std::string_view message = text_of(field[1], storage);
        // Only the first line is shown. Without a line break find gives npos, and substr then
        // takes the whole message.
        append_escaped(block, message.substr(0, message.find('\n')), true);
        block << "\n    ";
        append_escaped(block, text_of(field[2], storage));
        block << ", ";
        append_escaped(block, text_of(field[3], storage));
        block.put('\n');
        block.spill();
    }
}

void print_recent_commits(std::ostream& out, const Value& commits, const Style& style) {
    // Written straight to the stream, before print_commits sets up its block, so the heading comes
    // first. If the commits are no array, the heading stands alone.
    out << '\n' << style.bold() << "Last commits:" << style.reset() << '\n';
    if (commits.type() == Value::Type::Array) {
        print_commits(out, commits, style);
    }
}

} // namespace velto_host
