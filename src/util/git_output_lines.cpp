/*
 * Turns a stream of bytes into lines of bounded length. feed() looks for line ends, keeps up to
 * limit_ bytes in line_ and counts the rest in cut_; end_line() emits the line and resets both. A
 * "\r" is settled only when the next byte is seen, perhaps in a later call, so pending_cr_ carries
 * it over. Text after the last line end waits in line_ until finish().
 */
#include "git_output_lines.h"

namespace velto {

namespace {

// The length of `text` without a UTF-8 sequence that the cut left unfinished.
size_t whole_characters(std::string_view text) {
    size_t end = text.size();
    size_t back = 0;
    // Walks back over continuation bytes (10xxxxxx) to the byte that should lead them.
    while (back < 4 && back < end &&
           (static_cast<unsigned char>(text[end - 1 - back]) & 0xc0) == 0x80) {
        ++back;
    }
    if (back == end) {
        return end;
    }
    const unsigned char lead = static_cast<unsigned char>(text[end - 1 - back]);
    const size_t wanted = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    // For "a\xe6\x97", back is 1 and the lead wants 3 bytes where 2 are there, so the result is 1:
    // only "a" stays.
    return wanted > back + 1 ? end - 1 - back : end;
}

} // namespace

std::string shortened(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    const std::string_view head = text.substr(0, limit);
    return std::string(head.substr(0, whole_characters(head))) + "...";
}

OutputLines::OutputLines(Emit emit, size_t limit) : emit_(std::move(emit)), limit_(limit) {}

void OutputLines::end_line(bool keep_empty) {
    // With a limit of 0 a cut line is empty too, so cut_ decides as well.
    if (line_.empty() && cut_ == 0 && !keep_empty) {
        return;
    }
    if (cut_ != 0) {
        const size_t whole = whole_characters(line_);
        // Bytes trimmed from a split character join the count before the resize.
        cut_ += line_.size() - whole;
        line_.resize(whole);
        line_ += "... [line cut: " + std::to_string(cut_) + " more bytes]";
    }
    emit_(line_);
    line_.clear();
    cut_ = 0;
}

void OutputLines::feed(std::string_view text) {
    while (!text.empty()) {
        if (pending_cr_) {
            // "\r\n" is one end of line; a lone "\r" redraws, so an empty
            // line before it is nothing.
            pending_cr_ = false;
            const bool crlf = text.front() == '\n';
            end_line(crlf);
            if (crlf) {
                text.remove_prefix(1);
                continue;
            }
        }
        const size_t end = text.find_first_of("\r\n");
        const std::string_view piece = text.substr(0, end);
        const size_t room = line_.size() < limit_ ? limit_ - line_.size() : 0;
        line_.append(piece.substr(0, room));
        cut_ += piece.size() > room ? piece.size() - room : 0;
        if (end == std::string_view::npos) {
            return;
        }
        if (text[end] == '\n') {
            end_line(true);
        } else {
            pending_cr_ = true;
        }
        text.remove_prefix(end + 1);
    }
}

void OutputLines::finish() {
    pending_cr_ = false;
    end_line(false);
}

} // namespace velto
