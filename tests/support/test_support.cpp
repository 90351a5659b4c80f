#include "test_support.h"

#include <json.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velto_test {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

} // namespace

CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::string& input) {
    CommandResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]}, out_read{out_pipe[0]}, out_write{out_pipe[1]},
        err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot run " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    close(std::exchange(in_read.fd, -1));
    close(std::exchange(out_write.fd, -1));
    close(std::exchange(err_write.fd, -1));

    size_t written = 0;
    if (input.empty()) {
        close(std::exchange(in_write.fd, -1));
    }
    char buffer[65536];
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        pollfd fds[3];
        int count = 0;
        for (int fd : {out_read.fd, err_read.fd, in_write.fd}) {
            if (fd >= 0) {
                fds[count++] =
                    pollfd{fd, static_cast<short>(fd == in_write.fd ? POLLOUT : POLLIN), 0};
            }
        }
        if (poll(fds, count, -1) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == in_write.fd) {
                const ssize_t n =
                    write(in_write.fd, input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                }
                if (n < 0 || written == input.size()) {
                    close(std::exchange(in_write.fd, -1));
                }
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (fds[i].fd == out_read.fd) {
                    close(std::exchange(out_read.fd, -1));
                } else {
                    close(std::exchange(err_read.fd, -1));
                }
                continue;
            }
            (fds[i].fd == out_read.fd ? result.out : result.err)
                .append(buffer, static_cast<size_t>(n));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

IsolatedEnvironment::IsolatedEnvironment(const fs::path& home, bool with_identity) : home_(home) {
    fs::create_directories(home_);
    const std::map<std::string, std::optional<std::string>> wanted = {
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", std::nullopt},
        {"GIT_CONFIG_SYSTEM", std::nullopt},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_ASKPASS", std::nullopt},
        {"SSH_ASKPASS", std::nullopt},
        {"SSH_AUTH_SOCK", std::nullopt},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_AUTHOR_NAME", std::nullopt},
        {"GIT_AUTHOR_EMAIL", std::nullopt},
        {"GIT_COMMITTER_NAME", std::nullopt},
        {"GIT_COMMITTER_EMAIL", std::nullopt},
        {"EMAIL", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"no_proxy", "*"},
        {"LC_ALL", "C"},
        {"TZ", "UTC"},
    };
    for (const auto& [name, value] : wanted) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // An empty global configuration, so that nothing of the user's applies.
    write_file((home_ / ".gitconfig").string(), "[init]\n\tdefaultBranch = main\n");
    if (with_identity) {
        set_identity();
    }
}

IsolatedEnvironment::~IsolatedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void IsolatedEnvironment::set_identity(const std::string& name, const std::string& email) {
    run({"git", "config", "--global", "user.name", name});
    run({"git", "config", "--global", "user.email", email});
}

void PluginTest::SetUp() {
    project_ = fs::path(temp_.path()) / "project";
    environment_ =
        std::make_unique<IsolatedEnvironment>(fs::path(temp_.path()) / "home", with_identity());
    reload_host();
}

void PluginTest::reload_host() {
    host_.reset();
    std::string error;
    host_ = velto_host::PluginHost::load(VELTO_PLUGIN_PATH, project_.string(), error);
    ASSERT_TRUE(host_) << error;
}

void PluginTest::TearDown() {
    // libgit2 counts its starts process-wide; leave it as found.
    while (host_ && open_sessions_ > 0) {
        call("_shut_down");
    }
    host_.reset();
    environment_.reset();
}

CallResult PluginTest::call(const std::string& method, const std::vector<Value>& args) {
    CallResult result = host_->call(method, args);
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
    git({"commit", "-q", "--allow-empty", "-m", message});
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && id.back() == '\n') {
        id.pop_back();
    }
    return id;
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
    initialize();
    for (const auto& [path, content] : files()) {
        write(path, content);
    }
    git_commit_all("Project files");
}

std::vector<StatusFile> ProjectTest::listed() {
    const CallResult result = call("_get_modified_files_data");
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
        start = line.find(' ', start) + 1;
    }
    return line.substr(start);
}

} // namespace

std::vector<StatusFile> ProjectTest::git_listed() {
    const std::string out = git({"status", "--porcelain=v2", "-uall", "-z"});
    std::vector<std::string> records;
    for (size_t start = 0; start < out.size();) {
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
            const std::string path = field_rest(line, 10);
            entries.push_back({path, {{path, UNMERGED, UNSTAGED}}});
            continue;
        }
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
            const std::string score = field_rest(line, 8).substr(0, field_rest(line, 8).find(' '));
            const std::string old_path = records[++i];
            if (y != '.') {
                files.push_back({path, change_of(y), UNSTAGED});
            }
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

} // namespace velto_test
