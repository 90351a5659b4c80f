/*
 * Sets up and drives the plug-in for the tests, and turns its results and git's own answers into
 * values that can be compared. SetUp makes the isolated environment and loads the host; after that
 * every plug-in method goes through call, which keeps count of the open sessions for TearDown.
 * ProjectTest adds an opened project with a first commit, where listed gives the plug-in's view of
 * the changes and git_listed derives the expected one from git's porcelain output. The free
 * functions read results, check messages and describe failures.
 */
#include "test_support.h"

#include <json.h>

#include <algorithm>
#include <sstream>

namespace velto_test {

void PluginTest::SetUp() {
    project_ = fs::path(temp_.path()) / "project";
    // The environment has to exist before the host is loaded; TearDown gives them up in the
    // opposite order.
    environment_ =
        std::make_unique<IsolatedEnvironment>(fs::path(temp_.path()) / "home", with_identity());
    reload_host();
}

void PluginTest::reload_host() {
    // The old host goes first, so that two are never held at once. If loading fails, host_ stays
    // null, which TearDown checks for.
    host_.reset();
    std::string error;
    host_ = velto_host::PluginHost::load(VELTO_PLUGIN_PATH, project_.string(), error);
    ASSERT_TRUE(host_) << error;
}

void PluginTest::TearDown() {
    // libgit2 counts its starts process-wide; leave it as found.
    while (host_ && open_sessions_ > 0) {
        // call lowers open_sessions_ whatever the method returns, so this loop ends even when
        // shutting down fails.
        call("_shut_down");
    }
    host_.reset();
    environment_.reset();
}

CallResult PluginTest::call(const std::string& method, const std::vector<Value>& args) {
    CallResult result = host_->call(method, args);
    // Only an _initialize that returned true counts. Two successful ones and one _shut_down leave
    // 1, so TearDown shuts down once more.
    if (method == "_initialize" && result.result.as_bool()) {
        ++open_sessions_;
    } else if (method == "_shut_down" && open_sessions_ > 0) {
        --open_sessions_;
    }
    return result;
}

CallResult PluginTest::initialize() {
    CallResult result = call("_initialize", {Value(project_.string())});
    EXPECT_TRUE(result.result.as_bool()) << describe(result);
    return result;
}

CommandResult PluginTest::git_status(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The status is left to the caller, for commands that are expected to fail; git() is the
    // variant that checks it.
    return run(argv, project_);
}

std::string PluginTest::git(const std::vector<std::string>& args) {
    const CommandResult result = git_status(args);
    std::string line;
    for (const std::string& arg : args) {
        line += " " + arg;
    }
    EXPECT_EQ(result.status, 0) << "git" << line << "\n" << result.err;
    return result.out;
}

void PluginTest::write(const std::string& relative, const std::string& content) {
    write_file((project_ / relative).string(), content);
}

std::string PluginTest::read(const std::string& relative) {
    return read_file((project_ / relative).string());
}

std::string PluginTest::git_commit_all(const std::string& message) {
    git({"add", "-A"});
    // --allow-empty makes a commit even when nothing was staged, so that there is a new id to
    // return each time.
    git({"commit", "-q", "--allow-empty", "-m", message});
    std::string id = git({"rev-parse", "HEAD"});
    // rev-parse ends its line with a newline, which would spoil comparisons and later use as an
    // argument.
    while (!id.empty() && id.back() == '\n') {
        id.pop_back();
    }
    return id;
}

std::vector<std::string> parents(const fs::path& dir, const std::string& rev) {
    const CommandResult result = run({"git", "rev-list", "--parents", "-n", "1", rev}, dir);
    EXPECT_EQ(result.status, 0) << "no commit " << rev << " in " << dir << "\n" << result.err;
    // "COMMIT PARENT..."
    std::istringstream words(result.out);
    std::vector<std::string> ids;
    for (std::string id; words >> id;) {
        ids.push_back(id);
    }
    // The first word is the commit itself. "C P1 P2" gives {P1, P2}, and a root commit gives an
    // empty list.
    if (!ids.empty()) {
        ids.erase(ids.begin());
    }
    return ids;
}

std::vector<std::string> texts(const std::vector<OutputLine>& lines) {
    std::vector<std::string> result;
    for (const OutputLine& line : lines) {
        result.push_back(line.text);
    }
    return result;
}

std::string describe(const CallResult& call) {
    std::ostringstream out;
    out << "result: " << velto_host::dump_json(velto_host::to_json(call.result)) << "\n";
    for (const OutputLine& line : call.output) {
        out << "  " << velto_host::kind_name(line.kind) << ": " << line.text << "\n";
    }
    for (const std::string& popup : call.popups) {
        out << "  pop-up: " << popup << "\n";
    }
    return out.str();
}

::testing::AssertionResult reported(const CallResult& call, const std::string& message) {
    const std::string expected = message + ".";
    for (const OutputLine& line : call.output) {
        if (line.kind != OutputLine::Kind::Error ||
            line.text.rfind("GitAPI: " + expected, 0) != 0) {
            continue;
        }
        for (const std::string& popup : call.popups) {
            // "GitAPI: " has 8 characters, so the pop-up must equal the whole rest of the error
            // line, including any text after the period. The error line and the pop-up may stand
            // anywhere among the others.
            if (popup.rfind(expected, 0) == 0 && popup == line.text.substr(8)) {
                return ::testing::AssertionSuccess();
            }
        }
    }
    return ::testing::AssertionFailure() << "no error line and pop-up \"" << expected << "\"\n"
                                         << describe(call);
}

::testing::AssertionResult quiet(const CallResult& call) {
    if (call.output.empty() && call.popups.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << describe(call);
}

void PrintTo(const StatusFile& file, std::ostream* out) {
    *out << "{\"" << file.path << "\", change " << file.change_type << ", area " << file.area
         << "}";
}

std::vector<StatusFile> status_files(const Value& result) {
    std::vector<StatusFile> files;
    if (result.type() != Value::Type::Array) {
        ADD_FAILURE() << "not an array: " << velto_host::dump_json(velto_host::to_json(result));
        return files;
    }
    for (const Value& element : result.array()) {
        const Value path = element.get("path");
        const Value change = element.get("change_type");
        const Value area = element.get("area");
        // The size check makes an extra key fail too. A malformed element is left out and the
        // remaining ones are still read.
        if (element.type() != Value::Type::Dictionary || element.dictionary().size() != 3 ||
            path.type() != Value::Type::String || change.type() != Value::Type::Int ||
            area.type() != Value::Type::Int) {
            ADD_FAILURE() << "not a status file: "
                          << velto_host::dump_json(velto_host::to_json(element));
            continue;
        }
        files.push_back({path.string(), change.integer(), area.integer()});
    }
    return files;
}

void ProjectTest::SetUp() {
    PluginTest::SetUp();
    // This has to come before git_commit_all: nothing here runs git init, and git needs a
    // repository to add and commit in.
    initialize();
    for (const auto& [path, content] : files()) {
        write(path, content);
    }
    git_commit_all("Project files");
}

std::vector<StatusFile> ProjectTest::listed() {
    const CallResult result = call("_get_modified_files_data");
    // Listing must also be silent, so each use checks that no output or pop-up came with it.
    EXPECT_TRUE(quiet(result));
    return status_files(result.result);
}

namespace {

int64_t change_of(char letter) {
    switch (letter) {
    case 'A':
        return NEW;
    case 'M':
        return MODIFIED;
    case 'R':
        return RENAMED;
    case 'D':
        return DELETED;
    case 'T':
        return TYPECHANGE;
    default:
        ADD_FAILURE() << "unexpected status letter " << letter;
        return -1;
    }
}

// The n-th space-separated field of a porcelain line, and the rest after it.
std::string field_rest(const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        // Only the first n spaces count, so a path with spaces stays whole: n = 2 on "1 .M a
        // b.txt" gives "a b.txt". The line must have at least n spaces.
        start = line.find(' ', start) + 1;
    }
    return line.substr(start);
}

} // namespace

std::vector<StatusFile> ProjectTest::git_listed() {
    // -z ends each record with a null character and leaves paths unquoted, so spaces and special
    // characters arrive as they are.
    const std::string out = git({"status", "--porcelain=v2", "-uall", "-z"});
    std::vector<std::string> records;
    for (size_t start = 0; start < out.size();) {
        // This relies on the last record having its null character too.
        const size_t end = out.find('\0', start);
        records.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    // Entries keyed by the path libgit2 sorts them by.
    std::vector<std::pair<std::string, std::vector<StatusFile>>> entries;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& line = records[i];
        std::vector<StatusFile> files;
        if (line.rfind("? ", 0) == 0) {
            entries.push_back({line.substr(2), {{line.substr(2), NEW, UNSTAGED}}});
            continue;
        }
        if (line.rfind("u ", 0) == 0) {
            // An unmerged line has ten fields before the path: the "u", the two status letters,
            // the submodule field, four modes and three object ids. It is listed once, as
            // unstaged.
            const std::string path = field_rest(line, 10);
            entries.push_back({path, {{path, UNMERGED, UNSTAGED}}});
            continue;
        }
        // x compares the index with HEAD and y the working tree with the index, with '.' for no
        // change. "MM" therefore gives two files, unstaged first.
        const char x = line[2];
        const char y = line[3];
        if (line.rfind("1 ", 0) == 0) {
            const std::string path = field_rest(line, 8);
            if (y != '.') {
                files.push_back({path, change_of(y), UNSTAGED});
            }
            if (x != '.') {
                files.push_back({path, change_of(x), STAGED});
            }
            entries.push_back({path, files});
        } else if (line.rfind("2 ", 0) == 0) {
            const std::string path = field_rest(line, 9);
            // A rename line has the score as field 8, before the path, such as "R100" for
            // identical content.
            const std::string score = field_rest(line, 8).substr(0, field_rest(line, 8).find(' '));
            // With -z the old path is a record of its own. Stepping i here keeps the loop from
            // reading it as a status line.
            const std::string old_path = records[++i];
            if (y != '.') {
                files.push_back({path, change_of(y), UNSTAGED});
            }
            // An exact rename with no further change in the working tree is expected as a deletion
            // and a new file. "R087", or "R100" with y set to 'M', is expected as RENAMED instead.
            // Both files of the pair sort under the new path.
            if (y == '.' && score == "R100") {
                files.push_back({old_path, DELETED, STAGED});
                files.push_back({path, NEW, STAGED});
            } else {
                files.push_back({path, RENAMED, STAGED});
            }
            entries.push_back({path, files});
        } else {
            ADD_FAILURE() << "unexpected porcelain line " << line;
        }
    }
    // Strings compare by bytes, so "B" comes before "a". The stable sort keeps git's order where
    // two entries have the same path.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StatusFile> result;
    for (const auto& entry : entries) {
        result.insert(result.end(), entry.second.begin(), entry.second.end());
    }
    return result;
}

std::string ProjectTest::rev(const std::string& revision) {
    std::string id = git({"rev-parse", revision});
    while (!id.empty() && id.back() == '\n') {
        id.pop_back();
    }
    return id;
}

std::future<std::vector<std::string>> git_adds_meanwhile(const fs::path& dir, int count) {
    // `dir` and `count` are captured by value because the thread can outlast this call. The future
    // waits in its destructor, so the caller must keep it for the adds to run alongside other
    // work.
    return std::async(std::launch::async, [dir, count] {
        // A count of 3 tries theirs0 to theirs2. A name is echoed only if its git add succeeded,
        // so failed ones are missing from the result.
        const CommandResult added =
            run({"sh", "-c",
                 "for i in $(seq 0 " + std::to_string(count - 1) +
                     "); do git add theirs$i 2>/dev/null && echo theirs$i; done"},
                dir);
        std::vector<std::string> names;
        std::istringstream lines(added.out);
        for (std::string name; std::getline(lines, name);) {
            names.push_back(name);
        }
        return names;
    });
}

} // namespace velto_test
