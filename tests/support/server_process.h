// What every Git server of the tests has in common: a temporary folder with
// a repository root, a free loopback port, a log, and one way to start it,
// wait until it accepts connections, and stop it.
#pragma once

#include "process.h"

#include <memory>
#include <string>
#include <vector>

namespace velto_test {

// The process can be stopped and started again on the same port (to
// simulate a server that goes away and comes back). The destructor stops it.
class GitServer {
public:
    virtual ~GitServer();
    GitServer(const GitServer&) = delete;
    GitServer& operator=(const GitServer&) = delete;

    // Creates ROOT/name.git with `git init --bare` (default branch main,
    // pushes allowed) and returns its absolute path.
    std::string make_bare_repo(const std::string& name) const;
    virtual std::string url(const std::string& repo) const = 0;

    const std::string& root() const { return root_; }
    const std::string& dir() const { return dir_.path(); }
    int port() const { return port_; }

    // stop() ends the process, keeping the repositories; start() brings it
    // back on the same port. kill() ends it and every process it started
    // with SIGKILL, in the middle of whatever they were doing.
    void stop();
    void kill();
    void start();
    bool running() const;

    // The server's own output and error log, for failure messages.
    virtual std::string log() const;

protected:
    explicit GitServer(const std::string& kind);
    // Called by the most derived constructor once its files are in place:
    // picks a free port and starts, retrying on another port if the first
    // one was taken in the meantime.
    void start_on_free_port();
    // Writes whatever configuration depends on port() and returns the command.
    virtual std::vector<std::string> command() = 0;
    virtual Env server_env() const;
    std::string log_path() const { return dir_ / "server.log"; }

private:
    // Starts the process and waits until it accepts connections; false when
    // it ended first (the port was taken, say) or did not get ready in time.
    bool try_start();

    TempDir dir_;
    std::string root_;
    std::string home_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace velto_test
