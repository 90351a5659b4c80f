/*
 * Lays out output lines, pop-ups, panel parts and method results on a stream the caller gives.
 * Line and pop-up text is escaped before the colour codes go around it, so the codes survive.
 * print_result picks a layout by method name and falls back to print_generic_result, which gathers
 * arrays in an OutputBlock.
 */
#include "format.h"

#include "json.h"

#include <algorithm>

namespace velto_host {

void print_output_line(std::ostream& out, const OutputLine& line, const Style& style) {
    const std::string text = escape_control(line.text);
    switch (line.kind) {
    case OutputLine::Kind::Print:
        out << text << '\n';
        return;
    case OutputLine::Kind::Warning:
        out << style.yellow() << "WARNING: " << text << style.reset() << '\n';
        break;
    case OutputLine::Kind::Error:
        out << style.red() << "ERROR: " << text << style.reset() << '\n';
        break;
    }
    if (!line.function.empty() || !line.file.empty()) {
        out << "   at: " << escape_control(line.function);
        if (!line.file.empty()) {
            out << " (" << escape_control(line.file) << ':' << line.line << ')';
        }
        out << '\n';
    }
}

void print_popup(std::ostream& out, const std::string& text, const Style& style) {
    out << style.bold() << "[pop-up] " << style.reset() << escape_control(text) << '\n';
}

namespace {

// The buffer an OutputBlock takes when it is the only one alive: the memory
// of one call's output is there for the next call.
struct KeptBuffer {
    std::string buffer;
    bool taken = false;
};
thread_local KeptBuffer kept_buffer;

} // namespace

OutputBlock::OutputBlock(std::ostream& out) : out_(out), buffer_(&own_) {
    // The first live block on a thread takes the kept buffer; one made meanwhile stays on own_, so
    // neither overwrites the other.
    if (!kept_buffer.taken) {
        kept_buffer.taken = true;
        kept_ = true;
        buffer_ = &kept_buffer.buffer;
    }
    // That is 65536 + 4096 = 69632 bytes: after spill() used_ is below 65536, so a next piece of
    // up to 4096 bytes fits without growing.
    if (buffer_->size() < spill_size + (spill_size >> 4)) {
        buffer_->resize(spill_size + (spill_size >> 4));
    }
}

OutputBlock::~OutputBlock() {
    // Must come before the release, as the next block to take the buffer writes from its start.
    flush();
    if (kept_) {
        kept_buffer.taken = false;
    }
}

void OutputBlock::grow(size_t length) {
    // Doubling keeps copies rare; the second term covers one huge piece: size 69632, used_ 60000
    // and length 200000 give 260000, not 139264. Pointers from an earlier room() may dangle
    // afterwards.
    buffer_->resize(std::max(2 * buffer_->size(), used_ + length));
}

void OutputBlock::flush() {
    if (used_ != 0) {
        out_.write(buffer_->data(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }
}

void print_generic_result(std::ostream& out, const Value& result) {
    switch (result.type()) {
    case Value::Type::Nil:
        return;
    case Value::Type::String:
        out << escape_control(result.string()) << '\n';
        return;
    case Value::Type::Array: {
        OutputBlock block(out);
        for (const Value& element : result.array()) {
            if (element.type() == Value::Type::String) {
                append_escaped(block, element.string());
            } else {
                block << dump_json(to_json(element));
            }
            block.put('\n');
            // Between elements, so a long array goes out piece by piece instead of growing the
            // buffer to its full length.
            block.spill();
        }
        return;
    }
    default:
        out << escape_control(result.as_string()) << '\n';
    }
}

// The array checks send any other result, such as nil, to the generic layout, where nil prints
// nothing.
void print_result(std::ostream& out, const std::string& method, const Value& result,
                  const Style& style) {
    // Results of particular methods get their own layout as they come.
    if (method == "_get_modified_files_data") {
        print_status_files(out, result, style);
    } else if (method == "_get_branch_list") {
        print_branch_list(out, result, style);
    } else if (method == "_get_diff" && result.type() == Value::Type::Array) {
        print_diff(out, result, style);
    } else if (method == "_get_line_diff" && result.type() == Value::Type::Array) {
        print_line_diff(out, result, style);
    } else if (method == "_get_previous_commits" && result.type() == Value::Type::Array) {
        print_commits(out, result, style);
    } else {
        print_generic_result(out, result);
    }
}

void print_panel_title(std::ostream& out, const Value& vcs_name, const std::string& project_dir,
                       const Style& style) {
    out << style.bold() << escape_control(vcs_name.as_string()) << style.reset()
        << " repository at " << escape_control(project_dir) << '\n';
}

void print_current_branch(std::ostream& out, const Value& branch_name) {
    const std::string branch = branch_name.as_string();
    out << "On branch " << (branch.empty() ? "(none)" : escape_control(branch)) << '\n';
}

void print_local_branches(std::ostream& out, const Value& branches, const Style& style) {
    out << style.bold() << "Local branches:" << style.reset() << '\n';
    print_branch_list(out, branches, style);
}

} // namespace velto_host
