#include "git_credential_system.h"
#include "git_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace velto {

AgentPlace find_agent() {
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    return {agent != nullptr ? agent : "", "SSH_AUTH_SOCK"};
}

AgentReply exchange_with_agent(const AgentPlace& agent_place, std::string_view request,
                               size_t answer_size, int64_t connect_timeout_s,
                               int64_t read_timeout_s) {
    using Outcome = AgentReply::Outcome;
    const std::string& path = agent_place.address;
    AgentReply reply;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return reply;
    }
    path.copy(address.sun_path, path.size());
    Descriptor agent;
    agent.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (agent.get() < 0) {
        return reply;
    }
    if (connect(agent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        // A full queue (EAGAIN) is an agent that does not take the call.
        if (errno != EINPROGRESS) {
            reply.outcome = errno == EAGAIN ? Outcome::Silent : Outcome::Unreachable;
            return reply;
        }
        pollfd fd = {agent.get(), POLLOUT, 0};
        int ready = 0;
        while ((ready = poll(&fd, 1, static_cast<int>(connect_timeout_s * 1000))) < 0 &&
               errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (ready <= 0) {
            reply.outcome = Outcome::Silent;
            return reply;
        }
        if (getsockopt(agent.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
            return reply;
        }
    }
    if (send(agent.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return reply;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(read_timeout_s);
    std::string answer(answer_size, '\0');
    size_t got = 0;
    while (got < answer_size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd fd = {agent.get(), POLLIN, 0};
        const int ready = left > 0 ? poll(&fd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            reply.outcome = Outcome::Silent;
            return reply;
        }
        const ssize_t read_now = recv(agent.get(), answer.data() + got, answer_size - got, 0);
        if (read_now < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (read_now <= 0) {
            return reply;
        }
        got += static_cast<size_t>(read_now);
    }
    reply.outcome = Outcome::Answered;
    reply.answer = std::move(answer);
    return reply;
}

std::string read_small_file(const std::string& path, size_t limit) {
    std::string content;
    Descriptor file;
    file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char buffer[4096];
    ssize_t got = 0;
    while (file.get() >= 0 && content.size() < limit &&
           (got = read(file.get(), buffer, sizeof(buffer))) > 0) {
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

bool is_regular_file(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace velto
