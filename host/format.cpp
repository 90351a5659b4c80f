#include "format.h"

#include "json.h"

namespace velto_host {

void print_output_line(std::ostream& out, const OutputLine& line, const Style& style) {
    switch (line.kind) {
    case OutputLine::Kind::Print:
        out << line.text << '\n';
        return;
    case OutputLine::Kind::Warning:
        out << style.yellow() << "WARNING: " << line.text << style.reset() << '\n';
        break;
    case OutputLine::Kind::Error:
        out << style.red() << "ERROR: " << line.text << style.reset() << '\n';
        break;
    }
    if (!line.function.empty() || !line.file.empty()) {
        out << "   at: " << line.function;
        if (!line.file.empty()) {
            out << " (" << line.file << ':' << line.line << ')';
        }
        out << '\n';
    }
}

void print_popup(std::ostream& out, const std::string& text, const Style& style) {
    out << style.bold() << "[pop-up] " << style.reset() << text << '\n';
}

void print_generic_result(std::ostream& out, const Value& result) {
    switch (result.type()) {
    case Value::Type::Nil:
        return;
    case Value::Type::String:
        out << result.string() << '\n';
        return;
    case Value::Type::Array:
        for (const Value& element : result.array()) {
            if (element.type() == Value::Type::String) {
                out << element.string() << '\n';
            } else {
                out << dump_json(to_json(element)) << '\n';
            }
        }
        return;
    default:
        out << result.as_string() << '\n';
    }
}

void print_call(std::ostream& out, const std::string& method, const CallResult& call,
                const Style& style) {
    for (const OutputLine& line : call.output) {
        print_output_line(out, line, style);
    }
    for (const std::string& popup : call.popups) {
        print_popup(out, popup, style);
    }
    // Results of particular methods get their own layout as they come.
    if (method == "_get_modified_files_data") {
        print_status_files(out, call.result, style);
    } else if (method == "_get_branch_list") {
        print_branch_list(out, call.result, style);
    } else if (method == "_get_diff" && call.result.type() == Value::Type::Array) {
        print_diff(out, call.result, style);
    } else if (method == "_get_line_diff" && call.result.type() == Value::Type::Array) {
        print_line_diff(out, call.result, style);
    } else if (method == "_get_previous_commits" && call.result.type() == Value::Type::Array) {
        print_commits(out, call.result, style);
    } else {
        print_generic_result(out, call.result);
    }
}

void show_panel(PluginHost& host, std::ostream& out, const Style& style) {
    const CallResult name = host.call("_get_vcs_name");
    out << style.bold() << name.result.as_string() << style.reset() << " repository at "
        << host.project_dir() << '\n';

    // What the plug-in reports on the way is shown as after any call.
    const auto show_reports = [&](const CallResult& call) {
        for (const OutputLine& line : call.output) {
            print_output_line(out, line, style);
        }
        for (const std::string& popup : call.popups) {
            print_popup(out, popup, style);
        }
    };
    const CallResult current = host.call("_get_current_branch_name");
    if (current.called) {
        show_reports(current);
        const std::string branch = current.result.as_string();
        out << "On branch " << (branch.empty() ? "(none)" : branch) << '\n';
    }
    const CallResult branches = host.call("_get_branch_list");
    if (branches.called) {
        show_reports(branches);
        out << style.bold() << "Local branches:" << style.reset() << '\n';
        print_branch_list(out, branches.result, style);
    }
    const CallResult files = host.call("_get_modified_files_data");
    if (files.called) {
        show_reports(files);
        print_status_files(out, files.result, style);
    }
    show_recent_commits(host, out, style);
}

} // namespace velto_host
