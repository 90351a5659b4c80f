// The editor's version-control panel in text: the files of the staged and
// the unstaged area with their changes, and the local branches.
#include "format.h"

#include "json.h"

#include <velto/velto_abi.h>

namespace velto_host {

namespace {

// The editor's change types, by their numbers.
const char* change_name(const Value& change_type) {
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

constexpr int64_t area_staged = VELTO_TREE_AREA_STAGED;
constexpr int64_t area_unstaged = VELTO_TREE_AREA_UNSTAGED;

void print_area(std::ostream& out, const char* title, int64_t area, const Value& files,
                const char* color, const Style& style) {
    std::string block;
    block.append(style.bold()).append(title).append(style.reset()).append("\n");
    bool any = false;
    const Value nil;
    for (const Value& file : files.array()) {
        const Value* file_area = file.find("area");
        if (file_area == nullptr || file_area->type() != Value::Type::Int ||
            file_area->integer() != area) {
            continue;
        }
        any = true;
        const Value* change = file.find("change_type");
        const char* name = change_name(change != nullptr ? *change : nil);
        std::string label = name
                                ? std::string(name)
                                : "change " + dump_json(to_json(change != nullptr ? *change : nil));
        label += ':';
        label.resize(std::max<size_t>(label.size() + 1, 13), ' ');
        block.append("  ").append(color).append(label);
        const Value* path = file.find("path");
        if (path != nullptr && path->type() == Value::Type::String) {
            append_escaped(block, path->string());
        } else {
            append_escaped(block, (path != nullptr ? *path : nil).as_string());
        }
        block.append(style.reset()).append("\n");
        spill(out, block);
    }
    if (!any) {
        block += "  (none)\n";
    }
    spill(out, block, 1);
}

} // namespace

void print_status_files(std::ostream& out, const Value& files, const Style& style) {
    if (files.type() != Value::Type::Array) {
        print_generic_result(out, files);
        return;
    }
    print_area(out, "Staged changes:", area_staged, files, style.green(), style);
    print_area(out, "Unstaged changes:", area_unstaged, files, style.red(), style);
    // Anything in neither area is still shown, not dropped.
    for (const Value& file : files.array()) {
        const Value area = file.get("area");
        if (area.type() != Value::Type::Int ||
            (area.integer() != area_staged && area.integer() != area_unstaged)) {
            out << dump_json(to_json(file)) << '\n';
        }
    }
}

void print_branch_list(std::ostream& out, const Value& branches, const Style& style) {
    if (branches.type() != Value::Type::Array || branches.array().empty()) {
        print_generic_result(out, branches);
        return;
    }
    const Array& names = branches.array();
    const std::string current = names[0].as_string();
    if (current.empty()) {
        out << "  (HEAD is on no local branch)\n";
    } else {
        out << style.green() << "* " << escape_control(current) << style.reset() << '\n';
    }
    for (size_t i = 1; i < names.size(); ++i) {
        out << "  " << escape_control(names[i].as_string()) << '\n';
    }
}

} // namespace velto_host
