// How velto-host shows a session to a person at a terminal: output lines as
// the editor's output panel shows them, pop-ups, and results laid out.
#pragma once

#include "plugin_host.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velto_host {

struct Style {
    bool color = false; // ANSI colours
    const char* red() const { return color ? "\033[31m" : ""; }
    const char* green() const { return color ? "\033[32m" : ""; }
    const char* yellow() const { return color ? "\033[33m" : ""; }
    const char* cyan() const { return color ? "\033[36m" : ""; }
    const char* bold() const { return color ? "\033[1m" : ""; }
    const char* reset() const { return color ? "\033[0m" : ""; }
};

// Text gathered for one output stream in one buffer that goes out in large
// pieces: a long result is millions of small pieces, each a copy to the end
// of the buffer after one check of its room. The buffer is kept from call to
// call (one per thread; a second block alive at the same time has its own),
// so a call pays for no new buffer. Writes what is left when it goes.
class OutputBlock {
public:
    explicit OutputBlock(std::ostream& out);
    ~OutputBlock();
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;

    // Room for `length` more bytes at the end, to be taken with used().
    char* room(size_t length) {
        if (buffer_->size() - used_ < length) {
            grow(length);
        }
        return &(*buffer_)[used_];
    }
    void used(size_t length) noexcept { used_ += length; }
    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void write(const char* text, size_t length) {
        if (length != 0) {
            std::memcpy(room(length), text, length);
            used_ += length;
        }
    }
    OutputBlock& operator<<(std::string_view text) {
        write(text.data(), text.size());
        return *this;
    }
    OutputBlock& operator<<(char c) {
        put(c);
        return *this;
    }
    OutputBlock& operator<<(int64_t number) {
        char* at = room(24);
        used_ += size_t(std::to_chars(at, at + 24, number).ptr - at);
        return *this;
    }
    OutputBlock& operator<<(int number) { return *this << int64_t(number); }

    size_t size() const noexcept { return used_; }
    const char* data() const noexcept { return buffer_->data(); }
    // Takes back what was written since `mark`, in the same piece.
    void truncate(size_t mark) noexcept { used_ = mark; }
    // Sends the buffer on once it is large; only between two pieces, so
    // that a piece being written can still be taken back.
    void spill() {
        if (used_ >= spill_size) {
            flush();
        }
    }
    void flush();

private:
    static constexpr size_t spill_size = 1 << 16;
    void grow(size_t length);

    std::ostream& out_;
    std::string own_;     // when the kept buffer is taken
    std::string* buffer_; // [0, used_) is the text so far
    bool kept_ = false;   // buffer_ is the thread's kept buffer
    size_t used_ = 0;
};

// Text from the repository, a server or the plug-in made safe for a
// terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become escapes such as \n, \x1b, \u009b, \xff. Tabs stay with `keep_tabs`.
std::string escape_control(std::string_view text, bool keep_tabs = false);
// The same, written to `out`: a long result is laid out in one buffer.
void append_escaped(OutputBlock& out, std::string_view text, bool keep_tabs = false);

// The values at a few text keys in each of many dictionaries, each as
// Value::find gives it. A builder makes all its dictionaries with the same
// keys in the same order, so where each key lies is found in the first one
// and kept while the next ones have the same keys: a result of thousands of
// lines looks its keys up once. Reads the dictionaries' keys where they lie:
// lives no longer than the values it is given.
template <size_t N> class Fields {
public:
    explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

    // The values of `value` (a dictionary; anything else has none) at the
    // names, in their order; null where it has no such key.
    const std::array<const Value*, N>& of(const Value& value) {
        if (value.type() != Value::Type::Dictionary) {
            found_.fill(nullptr);
            return found_;
        }
        const Dictionary& dictionary = value.dictionary();
        if (!same_keys(dictionary)) {
            learn(dictionary);
        }
        for (size_t i = 0; i < N; ++i) {
            found_[i] = places_[i] < 0 ? nullptr : &dictionary[size_t(places_[i])].value;
        }
        return found_;
    }

private:
    static constexpr size_t max_keys = 8;

    bool same_keys(const Dictionary& dictionary) const {
        if (dictionary.size() != key_count_) {
            return false;
        }
        for (size_t i = 0; i < key_count_; ++i) {
            const Value& key = dictionary[i].key;
            if (key.type() != Value::Type::String) {
                return false;
            }
            const std::string& text = key.string();
            if (text.data() != keys_[i].data() && std::string_view(text) != keys_[i]) {
                return false;
            }
        }
        return true;
    }

    // The first entry of each name, as find takes it.
    void learn(const Dictionary& dictionary) {
        const bool kept = dictionary.size() <= max_keys;
        key_count_ = kept ? dictionary.size() : size_t(-1);
        places_.fill(-1);
        for (size_t i = 0; i < dictionary.size(); ++i) {
            const Value& key = dictionary[i].key;
            if (key.type() != Value::Type::String) {
                if (kept) {
                    key_count_ = size_t(-1); // not a builder's: looked up every time
                }
                continue;
            }
            const std::string_view text = key.string();
            if (kept) {
                keys_[i] = text;
            }
            for (size_t j = 0; j < N; ++j) {
                if (places_[j] < 0 && text == names_[j]) {
                    places_[j] = int(i);
                }
            }
        }
    }

    std::array<std::string_view, N> names_;
    std::array<const Value*, N> found_{};
    std::array<int, N> places_{};                 // -1 where there is none
    std::array<std::string_view, max_keys> keys_; // of the dictionary learnt
    size_t key_count_ = size_t(-1);               // none learnt
};

void print_output_line(std::ostream& out, const OutputLine& line, const Style& style);
void print_popup(std::ostream& out, const std::string& text, const Style& style);
// A method's result in the layout of its kind.
void print_result(std::ostream& out, const std::string& method, const Value& result,
                  const Style& style);

// The kind of a transfer progress line ("Received ", "Writing Objects: ",
// "remote: Counting objects: ", ...): its text before the first digit.
// Empty for every other line.
std::string progress_kind(const OutputLine& line);

struct ConsoleOptions {
    Style out_style;     // standard output
    Style err_style;     // standard error
    bool redraw = false; // standard output is a terminal that can redraw a line
    size_t width = 0;    // its columns; 0 when unknown
};

// Shows output lines and pop-ups the moment the plug-in makes them: prints
// on `out`; warnings, errors and pop-ups on `err`. With `redraw`, a run of
// progress lines of one kind is drawn over in place on one line.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, ConsoleOptions options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void line(const OutputLine& line);
    void popup(const std::string& text);
    // Ends a line drawn in place.
    void finish();
    // Standard output for results, after finish().
    std::ostream& out();
    const ConsoleOptions& options() const { return options_; }

private:
    void redraw(const std::string& kind, const std::string& text);

    std::ostream& out_;
    std::ostream& err_;
    ConsoleOptions options_;
    std::string drawn_kind_; // of the line drawn in place, empty when none
};

// The editor's methods with their arguments, for --help.
void print_methods_help(std::ostream& out);
// Why a call of one of the editor's methods typed on the command line cannot
// be what was meant (too few arguments, a number argument that is none), or
// "" when it can.
std::string command_line_usage_error(const std::string& method,
                                     const std::vector<std::string>& args);
// The name in `names` closest to the mistyped `name`; empty if none is close.
std::string closest_name(const std::string& name, const std::vector<std::string>& names);

// A result in the generic layout: strings as they are, arrays one element a
// line, dictionaries as JSON.
void print_generic_result(std::ostream& out, const Value& result);

// _get_modified_files_data as the editor's panel shows it: the staged area,
// then the unstaged area, each file with its change.
void print_status_files(std::ostream& out, const Value& files, const Style& style);
// _get_branch_list: the current branch marked, then the other local branches.
void print_branch_list(std::ostream& out, const Value& branches, const Style& style);
// Diffs in the layout of `git diff`: file headers, hunk headers, lines.
void print_diff(std::ostream& out, const Value& result, const Style& style);
// The changed ranges of an edited text, one hunk header a line with what changed.
void print_line_diff(std::ostream& out, const Value& result, const Style& style);
// The history as a compact `git log`: id and subject, then author and date.
void print_commits(std::ostream& out, const Value& result, const Style& style);
// The parts of the editor's panel, which `velto-host PROJECT` shows with no
// method, each from what the plug-in answered: the title, the current
// branch, the local branches, then the status files and the newest commits.
void print_panel_title(std::ostream& out, const Value& vcs_name, const std::string& project_dir,
                       const Style& style);
void print_current_branch(std::ostream& out, const Value& branch_name);
void print_local_branches(std::ostream& out, const Value& branches, const Style& style);
void print_recent_commits(std::ostream& out, const Value& commits, const Style& style);

} // namespace velto_host
