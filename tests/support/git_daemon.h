// git daemon on 127.0.0.1, for the git:// transport.
#pragma once

#include "server_process.h"

namespace velto_test {

// git daemon serving ROOT, with receive-pack enabled.
class GitDaemon : public GitServer {
public:
    GitDaemon();
    // git://127.0.0.1:PORT/repo.git
    std::string url(const std::string& repo) const override;

protected:
    std::vector<std::string> command() override;
};

} // namespace velto_test
