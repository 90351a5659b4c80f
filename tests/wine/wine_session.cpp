/*
 * Runs velto-host as a child process and turns what it prints into records the tests can query.
 * session() shapes the command line by the process-wide Target, sends the calls as standard input
 * and parses the output after the run has ended. The path helpers read the same Target, so
 * set_target has to come before them.
 */
#include "wine_session.h"

#include <sstream>

namespace velto_wine {

namespace {

Target& the_target() {
    static Target target;
    return target;
}

} // namespace

const Target& target() {
    return the_target();
}

void set_target(Target target) {
    the_target() = std::move(target);
}

std::string native_slashes(const fs::path& path) {
    // A relative path is resolved against this process's current directory, not against the cwd
    // given to session(). With windows set, /tmp/a/../b gives Z:/tmp/b.
    const std::string text = fs::absolute(path).lexically_normal().string();
    return target().windows ? "Z:" + text : text;
}

std::string native(const fs::path& path) {
    std::string text = native_slashes(path);
    if (target().windows) {
        for (char& c : text) {
            c = c == '/' ? '\\' : c;
        }
    }
    return text;
}

fs::path program(const std::string& name) {
    return target().programs / (target().windows ? name + ".exe" : name);
}

const json& Session::call(const std::string& method, int nth) const {
    // Static, because the caller gets a reference that must outlive the call.
    static const json none;
    for (const json& record : records) {
        // nth counts down only on a matching method, so with nth 1 the first match is passed over
        // and the second returned.
        if (record.value("method", "") == method && nth-- == 0) {
            return record;
        }
    }
    ADD_FAILURE() << "no record of " << method << "\n" << describe();
    return none;
}

std::string Session::describe() const {
    std::ostringstream out;
    out << "velto-host exited with " << run.status << (run.timed_out ? " (timed out)" : "") << "\n";
    for (const json& record : records) {
        out << record.value("method", "?") << " -> " << record["result"].dump() << "\n";
        for (const json& line : record["output"]) {
            out << "  " << line.value("kind", "") << ": " << line.value("text", "") << "\n";
        }
        for (const json& popup : record["popups"]) {
            out << "  pop-up: " << popup.get<std::string>() << "\n";
        }
    }
    out << "standard error:\n" << run.err;
    return out.str();
}

bool Session::mentions(const std::string& text) const {
    for (const json& record : records) {
        for (const json& line : record["output"]) {
            if (line.value("text", "").find(text) != std::string::npos) {
                return true;
            }
        }
        for (const json& popup : record["popups"]) {
            if (popup.get<std::string>().find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

Session session(const std::string& project, const std::vector<json>& calls, const fs::path& cwd,
                std::chrono::seconds timeout) {
    const Target& t = target();
    std::vector<std::string> argv;
    if (t.windows) {
        // wine hands a Windows program neither HOME nor the Linux PATH:
        // WINEHOME becomes its HOME; its PATH is wine's own (no sh on it).
        // UTF-8 file names need a UTF-8 locale on the Linux side.
        const char* home = std::getenv("HOME");
        argv = {"/usr/bin/env",
                "WINEPREFIX=" + t.prefix.string(),
                "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml=",
                "WINEHOME=" + native(home ? home : "/nonexistent"),
                "LC_ALL=C.UTF-8",
                t.wine.string()};
    }
    // The project is passed exactly as the caller wrote it; the host's own path stays in Linux
    // form because it is started from the Linux side.
    argv.insert(argv.end(),
                {t.host.string(), "--plugin", native(t.plugin), "--json", project, "-"});
    std::string input;
    for (const json& call : calls) {
        input += call.dump() + "\n";
    }
    Session result;
    result.run = velto_test::run(argv, cwd, input, timeout);
    std::istringstream out(result.run.out);
    for (std::string line; std::getline(out, line);) {
        // getline removes only the \n of a \r\n ending; a blank line would otherwise remain as \r
        // and be reported as no JSON.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // With exceptions off, a bad line gives a discarded value; the test then fails, yet later
        // records are still collected.
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded()) {
            ADD_FAILURE() << "velto-host printed a line that is no JSON record: " << line;
            continue;
        }
        result.records.push_back(std::move(record));
    }
    return result;
}

// temp_ is declared first, so its path exists when environment_ is built, and it is destroyed
// last.
WineTest::WineTest() : temp_("velto-wine"), environment_(fs::path(temp_.path()) / "home") {}

} // namespace velto_wine
