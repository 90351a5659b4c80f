#include "git_daemon.h"

#include "support_detail.h"

namespace velto_test {

GitDaemon::GitDaemon() : GitServer("git-daemon") {
    start_on_free_port();
}

std::string GitDaemon::url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port()) + "/" + repo + ".git";
}

std::vector<std::string> GitDaemon::command() {
    // git-daemon itself rather than the "git daemon" wrapper: one process to
    // stop, and the one that gets the parent-death signal.
    static const std::string exec_path = [] {
        const std::string out =
            detail::must_run({"git", "--exec-path"}, "/", base_env("/nonexistent"));
        return out.substr(0, out.find('\n'));
    }();
    return {exec_path + "/git-daemon",
            "--reuseaddr",
            "--listen=127.0.0.1",
            "--port=" + std::to_string(port()),
            "--base-path=" + root(),
            "--export-all",
            "--enable=receive-pack",
            "--informative-errors",
            "--verbose",
            root()};
}

} // namespace velto_test
