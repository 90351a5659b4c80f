/*
 * Runs a Git server for the tests in a temporary folder and restarts it on demand. A derived class
 * supplies command(); try_start() launches it as a ChildProcess and polls until the port accepts
 * connections. start_on_free_port() chooses the port, and start() reuses it, so URLs stay valid
 * across a restart.
 */
#include "server_process.h"

#include "loopback.h"
#include "support_detail.h"

#include <thread>

namespace velto_test {

using namespace std::chrono_literals;
using detail::fail;
using detail::must_run;

GitServer::GitServer(const std::string& kind)
    : dir_("velto-" + kind), root_(dir_ / "repos"), home_(dir_ / "home") {
    detail::make_dirs(root_);
    detail::make_dirs(home_);
    write_file(home_ + "/.gitconfig", "");
}

GitServer::~GitServer() {
    process_.reset();
}

std::string GitServer::make_bare_repo(const std::string& name) const {
    const std::string path = root_ + "/" + name + ".git";
    const Env env = base_env(home_);
    must_run({"git", "init", "--quiet", "--bare", "--initial-branch=main", path}, root_, env);
    // Smart HTTP only accepts pushes from authenticated users unless told so.
    must_run({"git", "config", "http.receivepack", "true"}, path, env);
    return path;
}

Env GitServer::server_env() const {
    return base_env(home_);
}

std::string GitServer::log() const {
    return read_file(log_path());
}

bool GitServer::running() const {
    return process_ && process_->running();
}

void GitServer::stop() {
    process_.reset();
}

void GitServer::kill() {
    if (process_) {
        process_->kill();
    }
    process_.reset();
}

void GitServer::start() {
    if (running()) {
        return;
    }
    if (!try_start()) {
        fail("server did not come back on port " + std::to_string(port_) + ":\n" + log());
    }
}

void GitServer::start_on_free_port() {
    // A free port can be taken before the server binds it, so each attempt picks a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        if (try_start()) {
            return;
        }
    }
    fail("server did not start:\n" + log());
}

bool GitServer::try_start() {
    // The old process has to be gone first, as it may still hold the port. command() is called on
    // every attempt, so the configuration matches the current port_.
    process_.reset();
    process_ = std::make_unique<ChildProcess>(command(), server_env(), dir(), log_path());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the port: an early exit ends the wait at once instead of after 15
        // seconds.
        if (!process_->running()) {
            break;
        }
        if (wait_for_port(port_, 0ms)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    process_.reset();
    return false;
}

} // namespace velto_test
