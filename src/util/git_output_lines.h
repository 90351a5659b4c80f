// Text that a child process writes as it comes, cut into the lines of the
// output panel: hook output, and the progress a filter driver redraws.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velto {

// The longest line kept whole; what a longer line holds beyond it is left out.
constexpr size_t output_line_limit = 4096;

// `text` when it is at most `limit` bytes long, else its first `limit` bytes
// (never half a UTF-8 character) and "...".
std::string shortened(std::string_view text, size_t limit);

// Cuts text arriving in pieces of any size into lines, at "\n", "\r\n" and at
// a lone "\r" (progress that redraws its line). Each line goes to `emit`
// without its end as soon as it is complete; an empty redraw ("\r\r") is no
// line. A line longer than `limit` keeps its first `limit` bytes (never half
// a UTF-8 character) and ends with a mark that says how much was cut, so
// memory stays bounded whatever the child writes. Same thread as its caller.
class OutputLines {
public:
    using Emit = std::function<void(std::string_view line)>;
    explicit OutputLines(Emit emit, size_t limit = output_line_limit);
    void feed(std::string_view text);
    // Emits a last line that had no end.
    void finish();

private:
    void end_line(bool keep_empty);

    Emit emit_;
    size_t limit_;
    std::string line_;
    size_t cut_ = 0;          // bytes of the current line left out
    bool pending_cr_ = false; // a "\r" ended the text so far: "\n" may follow
};

} // namespace velto
