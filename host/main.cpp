// velto-host: runs a VCS plug-in the way the editor does, from a terminal.
#include "format.h"
#include "json.h"
#include "plugin_host.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velto_host;
using json = nlohmann::ordered_json;

// Runs one command-line session against a plug-in library. The arguments become an Options, main
// loads the host from it, and a Session sends each call through the host and prints the outcome as
// text or as a JSON record. Calls come from the command line or from standard input, one per line;
// with neither, the panel is shown. Calls go between _initialize and _shut_down unless those are
// switched off. Standard output carries results and help, standard error the complaints, and a
// failed call turns the exit status to 2 without ending the session.
const char* const usage_text = R"(Usage:
  velto-host [--plugin LIB] [--json] [--no-init] PROJECT_DIR [METHOD [ARG...]]
  velto-host [--plugin LIB] [--json] [--no-init] PROJECT_DIR -

Loads the Git plug-in as the editor does and calls its methods by name on the
project folder PROJECT_DIR. Unless --no-init, _initialize is called with the
folder's absolute path first and _shut_down last. With no METHOD, shows the
editor's version-control panel. With "-", reads one call per line of standard
input, each a JSON array ["METHOD", arg, ...], all in one session.

An ARG that is a JSON number, true, false, null or a double-quoted JSON string
is read as JSON; any other text is a string. The plug-in converts each
argument to the type its method declares.

Options:
  --plugin LIB  the plug-in library (default: the one beside this program)
  --json        one JSON line per call, _initialize and _shut_down included:
                {"method", "result", "output": [{"kind", "text", "function",
                "file", "line"}], "popups"}
  --no-init     do not call _initialize and _shut_down
  -h, --help    this text

Exit status: 0 when every call ran, whatever the plug-in reported; 2 for a
usage error, a library that does not load, an unknown method or a malformed
input line.

Example:
  velto-host ~/games/rocket _stage_file player.gd
  echo '["_commit", "Faster rocket"]' | velto-host ~/games/rocket -
)";

struct Options {
    std::string plugin;
    bool json = false;
    bool init = true;
    std::string project_dir;
    bool from_stdin = false;
    std::optional<std::string> method;
    std::vector<std::string> args;
};

int usage_error(const std::string& message) {
    std::cerr << "velto-host: " << message << "\n"
              << "Try 'velto-host --help'.\n";
    return 2;
}

// Options count only before PROJECT_DIR: the scan stops at the first word that is not one, so in
// "DIR _commit --json" the last word is an argument of the method. On nullopt, `status` holds the
// exit code: 0 after the help text, 2 after an error.
std::optional<Options> parse_options(int argc, char** argv, int& status) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage_text;
            status = 0;
            return std::nullopt;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-init") {
            options.init = false;
        } else if (arg == "--plugin") {
            if (i + 1 >= argc) {
                status = usage_error("--plugin needs a library path");
                return std::nullopt;
            }
            options.plugin = argv[++i];
        } else if (arg.rfind("--plugin=", 0) == 0) {
            // 9 is the length of "--plugin=". An empty path after it falls back to the default
            // library below.
            options.plugin = arg.substr(9);
        } else if (arg == "--") {
            // Steps over the "--" itself, so a project folder whose name starts with '-' can
            // follow.
            ++i;
            // A lone "-" is not taken as an option, hence the size test.
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            status = usage_error("unknown option " + arg);
            return std::nullopt;
        } else {
            break;
        }
    }
    if (i >= argc) {
        status = usage_error("PROJECT_DIR is missing");
        return std::nullopt;
    }
    options.project_dir = argv[i++];
    if (options.project_dir.empty()) {
        status = usage_error("PROJECT_DIR is empty");
        return std::nullopt;
    }
    if (i < argc) {
        const std::string method = argv[i++];
        if (method == "-") {
            options.from_stdin = true;
            if (i < argc) {
                status = usage_error("no arguments may follow \"-\"");
                return std::nullopt;
            }
        } else {
            options.method = method;
            // `i` is already past the method, so the range holds just its arguments and is empty
            // when there are none.
            options.args.assign(argv + i, argv + argc);
        }
    }
    if (options.plugin.empty()) {
        options.plugin = default_plugin_path();
    }
    return options;
}

// Keeps references to the host and the options, so both must outlive it.
class Session {
public:
    Session(PluginHost& host, const Options& options)
        : host_(host), options_(options), style_{!options.json && isatty(STDOUT_FILENO) != 0} {}

    // Runs one call and shows it; false when the plug-in has no such method.
    bool run(const std::string& method, const std::vector<Value>& args, bool implicit = false) {
        const CallResult call = host_.call(method, args);
        if (!call.called) {
            std::cerr << "velto-host: unknown method " << method << " (the plug-in has: ";
            const auto names = host_.method_names();
            for (size_t i = 0; i < names.size(); ++i) {
                std::cerr << (i ? ", " : "") << names[i];
            }
            std::cerr << ")\n";
            return false;
        }
        if (options_.json) {
            write_call_record(std::cout, method, call);
            std::cout << '\n';
        } else if (implicit) {
            // A copy, because `call` is const. With --json this branch is not reached, and the
            // record of an implicit call keeps its result.
            CallResult shown = call;
            shown.result = Value(); // only what the plug-in reported
            print_call(std::cout, method, shown, style_);
        } else {
            print_call(std::cout, method, call, style_);
        }
        // Whoever reads the output through a pipe gets each result before the next call starts.
        std::cout.flush();
        return true;
    }

    void panel() {
        if (!options_.json) {
            show_panel(host_, std::cout, style_);
        }
    }

private:
    PluginHost& host_;
    const Options& options_;
    Style style_;
};

// One input line: ["METHOD", arg, ...]. Empty on a malformed line.
std::optional<std::pair<std::string, std::vector<Value>>> parse_line(const std::string& line,
                                                                     std::string& why) {
    // With exceptions off, bad text yields a discarded value instead of a throw.
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    // The order matters: parsed[0] may be read only once the value is known to be a non-empty
    // array.
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_string()) {
        why = "not an array that starts with a method name";
        return std::nullopt;
    }
    std::vector<Value> args;
    for (size_t i = 1; i < parsed.size(); ++i) {
        args.push_back(from_json(parsed[i]));
    }
    return std::make_pair(parsed[0].get<std::string>(), std::move(args));
}

} // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::optional<Options> options = parse_options(argc, argv, status);
    if (!options) {
        return status;
    }

    std::error_code ec;
    // Made absolute and then normalized as text alone, without resolving links: /a/./b/../c
    // becomes /a/c.
    const std::string project =
        std::filesystem::absolute(options->project_dir, ec).lexically_normal().string();
    std::string error;
    std::unique_ptr<PluginHost> host = PluginHost::load(options->plugin, project, error);
    if (!host) {
        std::cerr << "velto-host: " << error << '\n';
        return 2;
    }
    Session session(*host, *options);

    if (options->init) {
        // The returned flag is not used, so a plug-in without this method leaves the exit status
        // as it is.
        session.run("_initialize", {Value(host->project_dir())}, true);
    }
    if (options->method) {
        std::vector<Value> args;
        for (const std::string& arg : options->args) {
            // 5 arrives as an integer, "5" in double quotes as a string, and player.gd or [1] as
            // plain text.
            args.push_back(parse_argument(arg));
        }
        if (!session.run(*options->method, args)) {
            status = 2;
        }
    } else if (options->from_stdin) {
        std::string line;
        for (int number = 1; std::getline(std::cin, line); ++number) {
            // True for an empty line as well; '\r' covers input with CRLF line ends.
            if (std::all_of(line.begin(), line.end(),
                            [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) {
                continue;
            }
            std::string why;
            const auto call = parse_line(line, why);
            if (!call) {
                std::cerr << "velto-host: line " << number << ": " << why << '\n';
                // The status stays 2 to the end, while the lines that follow are still run.
                status = 2;
                continue;
            }
            if (!session.run(call->first, call->second)) {
                status = 2;
            }
        }
    } else {
        session.panel();
    }
    if (options->init) {
        // Reached after failed calls too, so a session that was opened gets its closing call.
        session.run("_shut_down", {}, true);
    }
    return status;
}
