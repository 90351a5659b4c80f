// velto-host: runs a VCS plug-in the way the editor does, from a terminal.
#include "console.h"
#include "format.h"
#include "json.h"
#include "memory.h"
#include "plugin_host.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velto_host;
using json = nlohmann::ordered_json;

// Exit statuses; the worst of a run wins.
enum Status : int {
    status_ok = 0,       // every call succeeded
    status_reported = 1, // a call reported an error or showed a pop-up
    status_usage = 2,    // usage, PROJECT_DIR, library, unknown method, input line
};

const char* const usage_text = R"(Usage:
  velto-host [OPTIONS] PROJECT_DIR [METHOD [ARG...]]
  velto-host [OPTIONS] PROJECT_DIR -
  velto-host --version [--plugin LIB]
)";

const char* const description_text = R"(
Loads the Git plug-in as the editor does and calls its methods by name on the
project folder PROJECT_DIR, which must exist. Unless --no-init, _initialize is
called with the folder's absolute path first and _shut_down last. With no
METHOD, shows the editor's version-control panel. With "-", reads one call per
line of standard input, each a JSON array ["METHOD", arg, ...], all in one
session. Options come before PROJECT_DIR; everything after it is the call.
)";

std::string footer_text() {
    std::ostringstream out;
    out << R"(Arguments: an ARG that is a JSON number, true, false, null or a double-quoted
JSON string is read as JSON; any other text is a string. The plug-in converts
each argument to the type its method declares; a bool takes only true, false,
1, 0, "true" or "false", and anything else refuses the call. Input lines
nested deeper than )"
        << max_input_depth << R"( levels are refused.

)";
    print_methods_help(out);
    out << R"(
Output: results on standard output; the plug-in's errors, warnings and pop-ups
on standard error; each line as soon as the plug-in prints it. On a terminal a
run of progress lines is redrawn on one line; piped, every line is kept.
Control characters in names and texts are shown escaped (\n, \x1b, ...).
With --json, standard output gets one JSON line per call, _initialize and
_shut_down included: {"method", "result", "output": [{"kind", "text",
"function", "file", "line"}], "popups"}.

Colour: --color=auto (the default) colours a stream only when it is a
terminal, NO_COLOR is unset or empty, and TERM is not "dumb"; always and never
decide regardless.

Exit status:
  0  every call succeeded
  1  a call reported an error or showed a pop-up
  2  a usage error (a method given too few arguments, a number argument that
     is no whole number), a PROJECT_DIR that is no folder, a plug-in that
     does not load, an unknown method, or a malformed input line

Examples:
  velto-host ~/games/rocket
  velto-host ~/games/rocket _stage_file player.gd
  velto-host ~/games/rocket _get_diff player.gd 2
  echo '["_commit", "Faster rocket"]' | velto-host ~/games/rocket -
)";
    return out.str();
}

// The usage lines first, then what velto-host does.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string) const override {
        return usage_text + app->get_description();
    }
    std::string make_description(const CLI::App*) const override { return {}; }
};

struct Options {
    std::string plugin;
    bool json = false;
    bool init = true;
    bool version = false;
    std::string color = "auto";
    std::string project_dir;
    bool from_stdin = false;
    std::optional<std::string> method;
    std::vector<std::string> args;
};

int usage_error(const std::string& message) {
    std::cerr << "velto-host: " << message << "\n"
              << "Try 'velto-host --help'.\n";
    return status_usage;
}

bool looks_like_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

std::optional<Options> parse_options(int argc, const char* const* argv, int& status) {
    Options options;
    CLI::App app(description_text, "velto-host");
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(22);
    app.add_option("--plugin", options.plugin,
                   "the plug-in (default: the one built or installed with velto-host)")
        ->type_name("LIB");
    app.add_flag("--json", options.json, "one JSON line per call on standard output");
    app.add_flag(
        "--no-init", [&](int64_t) { options.init = false; },
        "do not call _initialize and _shut_down");
    app.add_option("--color", options.color, "colours: auto, always or never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.add_flag("--version", options.version,
                 "velto-host's version, the plug-in's and its libgit2's and libssh2's");
    app.add_option("PROJECT_DIR", options.project_dir, "the project folder")->type_name("");
    // Everything after PROJECT_DIR is the call, options or not.
    app.prefix_command();
    app.footer(footer_text());
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        status = status_ok;
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        status = usage_error(error.what());
        return std::nullopt;
    }
    std::vector<std::string> rest = app.remaining();
    if (!rest.empty() && rest.front() == "--") {
        rest.erase(rest.begin());
    } else if (!rest.empty() && looks_like_option(rest.front()) && rest.front() != "-") {
        status = usage_error("unknown option " + rest.front());
        return std::nullopt;
    }
    if (options.plugin.empty()) {
        options.plugin = default_plugin_path();
    }
    if (options.version) {
        return options;
    }
    if (options.project_dir.empty()) {
        status = usage_error("PROJECT_DIR is missing");
        return std::nullopt;
    }
    if (!rest.empty() && rest.front() == "-") {
        options.from_stdin = true;
        if (rest.size() > 1) {
            status = usage_error("no arguments may follow \"-\"");
            return std::nullopt;
        }
    } else if (!rest.empty()) {
        options.method = rest.front();
        options.args.assign(rest.begin() + 1, rest.end());
        const std::string why = command_line_usage_error(*options.method, options.args);
        if (!why.empty()) {
            status = usage_error(why);
            return std::nullopt;
        }
    }
    return options;
}

int print_versions(const Options& options) {
    std::cout << "velto-host " << VELTO_HOST_VERSION << '\n';
    std::string error;
    const std::optional<std::string> plugin = plugin_version(options.plugin, error);
    if (!plugin) {
        std::cout.flush();
        std::cerr << "velto-host: " << error << '\n';
        return status_usage;
    }
    if (plugin->empty()) {
        std::cout << options.plugin << ": a plug-in of unknown version\n";
        return status_ok;
    }
    // Its own line first, with where it was loaded from; then the libraries
    // it carries.
    std::istringstream lines(*plugin);
    std::string line;
    std::getline(lines, line);
    std::cout << escape_control(line) << " (" << escape_control(options.plugin) << ")\n";
    while (std::getline(lines, line)) {
        std::cout << escape_control(line) << '\n';
    }
    return status_ok;
}

bool colors_for(const std::string& mode, StandardStream stream) {
    if (mode != "auto") {
        return mode == "always";
    }
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return is_terminal(stream) && (no_color == nullptr || *no_color == '\0') &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

ConsoleOptions console_options(const Options& options) {
    ConsoleOptions console;
    console.out_style.color = colors_for(options.color, StandardStream::output);
    console.err_style.color = colors_for(options.color, StandardStream::error);
    const char* term = std::getenv("TERM");
    console.redraw =
        is_terminal(StandardStream::output) && (term == nullptr || std::strcmp(term, "dumb") != 0);
    if (console.redraw) {
        console.width = terminal_width();
    }
    return console;
}

class Session {
public:
    Session(PluginHost& host, const Options& options)
        : host_(host), options_(options), console_(std::cout, std::cerr, console_options(options)) {
        // Every line is seen as it comes: shown at once in the readable
        // output, and counted for the exit status either way.
        LiveOutput live;
        live.line = [this](const OutputLine& line) {
            if (line.kind == OutputLine::Kind::Error) {
                status_ = std::max<int>(status_, status_reported);
            }
            if (!options_.json) {
                console_.line(line);
            }
        };
        live.popup = [this](const std::string& text) {
            status_ = std::max<int>(status_, status_reported);
            if (!options_.json) {
                console_.popup(text);
            }
        };
        host_.set_live_output(std::move(live));
    }
    // What the plug-in prints while it is unloaded finds no session.
    ~Session() { host_.set_live_output({}); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one call and shows its result (not for the implicit calls, whose
    // reports are all that matters). `where` prefixes velto-host's messages.
    void run(const std::string& method, std::vector<Value> args, bool implicit = false,
             const std::string& where = {}) {
        const CallResult call = host_.call(method, std::move(args));
        if (!call.called) {
            unknown_method(method, where);
            return;
        }
        if (options_.json) {
            write_call_record(std::cout, method, call);
            std::cout << '\n';
        } else if (!implicit) {
            print_result(console_.out(), method, call.result, console_.options().out_style);
        }
        console_.finish();
        std::cout.flush();
    }

    // The editor's panel. Each part is shown as its call returns; what the
    // plug-in reports on the way goes to the live output.
    void panel() {
        if (options_.json) {
            return;
        }
        std::ostream& out = console_.out();
        const Style& style = console_.options().out_style;
        print_panel_title(out, host_.call("_get_vcs_name").result, host_.project_dir(), style);
        const CallResult current = host_.call("_get_current_branch_name");
        if (current.called) {
            print_current_branch(out, current.result);
        }
        const CallResult branches = host_.call("_get_branch_list");
        if (branches.called) {
            print_local_branches(out, branches.result, style);
        }
        const CallResult files = host_.call("_get_modified_files_data");
        if (files.called) {
            print_status_files(out, files.result, style);
        }
        // The counter admits max_commits + 1 commits: 4 gives the newest five.
        const CallResult commits = host_.call("_get_previous_commits", {Value(int64_t(4))});
        if (commits.called) {
            print_recent_commits(out, commits.result, style);
        }
        console_.finish();
        std::cout.flush();
    }

    void input_error(const std::string& where, const std::string& why) {
        std::cout.flush();
        std::cerr << "velto-host: " << where << why << '\n';
        status_ = status_usage;
    }

    int status() const { return status_; }

private:
    void unknown_method(const std::string& method, const std::string& where) {
        const std::string closest = closest_name(method, host_.method_names());
        std::string why = "unknown method " + escape_control(method);
        why += closest.empty() ? "; 'velto-host --help' lists the methods"
                               : "; did you mean " + closest + "?";
        input_error(where, why);
    }

    PluginHost& host_;
    const Options& options_;
    Console console_;
    int status_ = status_ok;
};

// Standard input a line at a time, read straight from the descriptor in
// large blocks: one line may carry a whole file (the line diff's text).
class LineReader {
public:
    // The next line without its '\n' (the last one may lack it), valid until
    // the next call and followed by input_padding readable bytes; nullopt at
    // the end of the input or on a read error. A line is handed on as soon as
    // it is complete: nothing waits for a full block.
    std::optional<std::string_view> next() {
        for (;;) {
            const char* data = buffer_.data();
            const void* newline = std::memchr(data + scanned_, '\n', end_ - scanned_);
            if (newline != nullptr) {
                return take(size_t(static_cast<const char*>(newline) - data), 1);
            }
            scanned_ = end_;
            if (fill()) {
                continue;
            }
            if (start_ == end_) {
                return std::nullopt;
            }
            return take(end_, 0);
        }
    }

private:
    static constexpr size_t block = 1 << 16;

    std::string_view take(size_t end, size_t separator) {
        const std::string_view line(buffer_.data() + start_, end - start_);
        start_ = scanned_ = end + separator;
        return line;
    }

    // Reads what is there into the free room after the data, which moves to
    // the front or gets more room first when little is left. false at the end.
    bool fill() {
        if (start_ > 0 && buffer_.size() - end_ < block + input_padding) {
            std::memmove(&buffer_[0], buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            scanned_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < block + input_padding) {
            buffer_.resize(std::max(2 * buffer_.size(), end_ + block + input_padding));
        }
        const long count =
            read_standard_input(&buffer_[end_], buffer_.size() - end_ - input_padding);
        if (count <= 0) {
            return false;
        }
        end_ += size_t(count);
        return true;
    }

    std::string buffer_; // [start_, end_) is read and not yet handed on
    size_t start_ = 0;
    size_t scanned_ = 0; // [start_, scanned_) holds no '\n'
    size_t end_ = 0;
};

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

} // namespace

int main(int argc, char** argv) {
    // One call after another, as in the editor.
    keep_freed_memory();
    prepare_standard_streams();
    // Output is flushed after each line and call, not after each character.
    std::ios::sync_with_stdio(false);

    const std::vector<std::string> arguments = command_line_arguments(argc, argv);
    std::vector<const char*> argument_pointers;
    for (const std::string& argument : arguments) {
        argument_pointers.push_back(argument.c_str());
    }
    int status = status_ok;
    const std::optional<Options> options =
        parse_options(static_cast<int>(argument_pointers.size()), argument_pointers.data(), status);
    if (!options) {
        return status;
    }
    if (options->version) {
        return print_versions(*options);
    }

    // A mistyped path must not become a new folder with a repository in it.
    std::error_code ec;
    const std::filesystem::path project_dir = std::filesystem::u8path(options->project_dir);
    if (!std::filesystem::is_directory(project_dir, ec)) {
        const bool exists = std::filesystem::exists(project_dir, ec);
        std::cerr << "velto-host: " << escape_control(options->project_dir)
                  << (exists ? " is not a folder\n" : ": no such folder\n");
        return status_usage;
    }
    const std::string project =
        std::filesystem::absolute(project_dir, ec).lexically_normal().u8string();
    std::string error;
    std::unique_ptr<PluginHost> host = PluginHost::load(options->plugin, project, error);
    if (!host) {
        std::cerr << "velto-host: " << escape_control(error) << '\n';
        return status_usage;
    }
    Session session(*host, *options);

    if (options->init) {
        session.run("_initialize", {Value(host->project_dir())}, true);
    }
    if (options->method) {
        std::vector<Value> args;
        for (const std::string& arg : options->args) {
            args.push_back(parse_argument(arg));
        }
        session.run(*options->method, std::move(args));
    } else if (options->from_stdin) {
        LineReader input;
        for (int number = 1;; ++number) {
            const std::optional<std::string_view> line = input.next();
            if (!line) {
                break;
            }
            if (blank(*line)) {
                continue;
            }
            const std::string where = "line " + std::to_string(number) + ": ";
            std::string why;
            std::optional<Call> call = parse_call_in_place(*line, why);
            if (!call) {
                session.input_error(where, why);
                continue;
            }
            session.run(call->method, std::move(call->args), false, where);
        }
    } else {
        session.panel();
    }
    if (options->init) {
        session.run("_shut_down", {}, true);
    }
    return session.status();
}
