// The editor's version-control panel in text: the files of the staged and
// the unstaged area with their changes, and the local branches.
#include "format.h"

#include "json.h"

#include <velto/velto_abi.h>

#include <cstring>

namespace velto_host {

namespace {

// The editor's change types, by their numbers.
const char* change_name(const Value& change_type) {
    // A value that is no integer is looked up as -1. Null tells print_area that there is no name,
    // and it then shows the value itself.
    switch (change_type.type() == Value::Type::Int ? change_type.integer() : -1) {
    case VELTO_CHANGE_TYPE_NEW:
        return "new";
    case VELTO_CHANGE_TYPE_MODIFIED:
        return "modified";
    case VELTO_CHANGE_TYPE_RENAMED:
        return "renamed";
    case VELTO_CHANGE_TYPE_DELETED:
        return "deleted";
    case VELTO_CHANGE_TYPE_TYPECHANGE:
        return "type change";
    case VELTO_CHANGE_TYPE_UNMERGED:
        return "unmerged";
    default:
        return nullptr;
    }
}

// Taken from the ABI header, so that the panel compares with the numbers the plug-in uses.
constexpr int64_t area_staged = VELTO_TREE_AREA_STAGED;
constexpr int64_t area_unstaged = VELTO_TREE_AREA_UNSTAGED;

// A file's fields, in this order.
using FileFields = Fields<3>;
// print_area unpacks the fields in this order, and print_status_files takes the area as element 0;
// a change here must be made there too.
const std::array<std::string_view, 3> file_fields = {"area", "change_type", "path"};

// An absent area, or one that is no integer, belongs to neither area, which sends the file to the
// last loop of print_status_files.
bool in_area(const Value* file_area, int64_t area) {
    return file_area != nullptr && file_area->type() == Value::Type::Int &&
           file_area->integer() == area;
}

// Goes through the whole list and skips files of other areas, so files keep the order in which
// they came.
void print_area(OutputBlock& block, const char* title, int64_t area, const Value& files,
                const char* color, const Style& style) {
    block << style.bold() << title << style.reset() << '\n';
    bool any = false;
    // Stands in for a field the file lacks, so that the conversions below have a value to work on.
    const Value nil;
    FileFields fields(file_fields);
    for (const Value& file : files.array()) {
        const auto& [file_area, change, path] = fields.of(file);
        if (!in_area(file_area, area)) {
            continue;
        }
        any = true;
        const char* name = change_name(change != nullptr ? *change : nil);
        // Needs a name of its own: `label` is only a view, and would point at a destroyed string
        // if this were a temporary.
        const std::string other =
            name ? std::string()
                 : "change " + dump_json(to_json(change != nullptr ? *change : nil));
        const std::string_view label = name ? std::string_view(name) : std::string_view(other);
        // The change and its colon, then blanks to a column of 13 (at least one).
        block << "  " << color << label << ':';
        // "new" has 3 characters, so 13 - 4 = 9 blanks follow its colon; "type change" has 11 and
        // gets 1. Both paths start after 13 characters, and a longer label pushes its path to the
        // right.
        const size_t blanks = label.size() + 2 < 13 ? 13 - (label.size() + 1) : 1;
        std::memset(block.room(blanks), ' ', blanks);
        // room() only gives the place to write to; the blanks count as output once used() is told
        // of them.
        block.used(blanks);
        if (path != nullptr && path->type() == Value::Type::String) {
            append_escaped(block, path->string());
        } else {
            append_escaped(block, (path != nullptr ? *path : nil).as_string());
        }
        block << style.reset() << '\n';
        block.spill();
    }
    // The title is already out, so an empty area says so instead of leaving it bare.
    if (!any) {
        block << "  (none)\n";
    }
}

} // namespace

void print_status_files(std::ostream& out, const Value& files, const Style& style) {
    if (files.type() != Value::Type::Array) {
        print_generic_result(out, files);
        return;
    }
    OutputBlock block(out);
    // All three passes write to the same block, which keeps staged, unstaged and remaining files
    // in that order.
    print_area(block, "Staged changes:", area_staged, files, style.green(), style);
    print_area(block, "Unstaged changes:", area_unstaged, files, style.red(), style);
    // Anything in neither area is still shown, not dropped.
    FileFields fields(file_fields);
    for (const Value& file : files.array()) {
        const Value* area = fields.of(file)[0];
        if (!in_area(area, area_staged) && !in_area(area, area_unstaged)) {
            // The whole entry is shown as JSON, since without a known area there is no section to
            // lay it out in.
            block << dump_json(to_json(file)) << '\n';
            block.spill();
        }
    }
}

void print_branch_list(std::ostream& out, const Value& branches, const Style& style) {
    // The empty case must leave here, because names[0] is read below.
    if (branches.type() != Value::Type::Array || branches.array().empty()) {
        print_generic_result(out, branches);
        return;
    }
    const Array& names = branches.array();
    const std::string current = names[0].as_string();
    // The first entry is the place of the current branch; an empty name there means that there is
    // none to mark.
    if (current.empty()) {
        out << "  (HEAD is on no local branch)\n";
    } else {
        out << style.green() << "* " << escape_control(current) << style.reset() << '\n';
    }
    // Starts at 1 because entry 0 was handled above.
    for (size_t i = 1; i < names.size(); ++i) {
        out << "  " << escape_control(names[i].as_string()) << '\n';
    }
}

} // namespace velto_host
