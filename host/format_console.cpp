// Output lines and pop-ups at a terminal as they come: prints on standard
// output, warnings, errors and pop-ups on standard error, progress redrawn
// in place, and nothing raw that could steer the terminal.
#include "format.h"

namespace velto_host {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 if none.
size_t utf8_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    uint32_t code = 0, minimum = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    const bool valid = code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid ? length : 0;
}

std::string hex_escape(const char* prefix, unsigned value, int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string out = prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
    return out;
}

} // namespace

std::string escape_control(std::string_view text, bool keep_tabs) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text[0]);
        const size_t length = utf8_length(text);
        if (length == 0) {
            out += hex_escape("\\x", byte, 2); // not UTF-8
            text.remove_prefix(1);
            continue;
        }
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls (CSI among them).
            out += hex_escape("\\u00", static_cast<unsigned char>(text[1]), 2);
        } else if (byte == '\t' && keep_tabs) {
            out += '\t';
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += hex_escape("\\x", byte, 2);
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string progress_kind(const OutputLine& line) {
    if (line.kind != OutputLine::Kind::Print) {
        return {};
    }
    const std::string& text = line.text;
    const auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    const bool progress = starts("Received ") || starts("Resolving deltas ") ||
                          starts("Writing Objects: ") ||
                          (starts("remote: ") && text.find('%') != std::string::npos);
    const size_t digit = text.find_first_of("0123456789");
    return progress && digit != std::string::npos ? text.substr(0, digit) : std::string();
}

Console::Console(std::ostream& out, std::ostream& err, ConsoleOptions options)
    : out_(out), err_(err), options_(options) {}

Console::~Console() {
    finish();
}

void Console::line(const OutputLine& line) {
    const std::string kind = options_.redraw ? progress_kind(line) : std::string();
    if (!kind.empty()) {
        redraw(kind, line.text);
        return;
    }
    finish();
    if (line.kind == OutputLine::Kind::Print) {
        print_output_line(out_, line, options_.out_style);
        out_.flush();
    } else {
        out_.flush();
        print_output_line(err_, line, options_.err_style);
        err_.flush();
    }
}

void Console::popup(const std::string& text) {
    finish();
    out_.flush();
    print_popup(err_, text, options_.err_style);
    err_.flush();
}

void Console::redraw(const std::string& kind, const std::string& text) {
    if (kind != drawn_kind_) {
        finish();
    }
    std::string shown = escape_control(text);
    // A line longer than the terminal would wrap, and \r would then redraw
    // only its last part.
    if (options_.width > 1 && shown.size() >= options_.width) {
        size_t cut = options_.width - 1;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        shown.resize(cut);
    }
    out_ << '\r' << shown << "\033[K";
    out_.flush();
    drawn_kind_ = kind;
}

void Console::finish() {
    if (!drawn_kind_.empty()) {
        out_ << '\n';
        out_.flush();
        drawn_kind_.clear();
    }
}

std::ostream& Console::out() {
    finish();
    return out_;
}

} // namespace velto_host
