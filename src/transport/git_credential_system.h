// The user's SSH agent and small files, as each platform reaches them
// (git_credential_system_posix.cpp: SSH_AUTH_SOCK's Unix socket, open and
// stat; git_credential_system_windows.cpp: the OpenSSH agent's named pipe
// or Pageant, CreateFileW). The agent's protocol and the files' meaning stay
// in git_credentials.cpp. Main thread, within one network call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// The agent libssh2 would use for the user on this platform.
struct AgentPlace {
    std::string address; // a socket or pipe path; "" when there is none to ask
    std::string name;    // for messages: "SSH_AUTH_SOCK", "Pageant", ...
};
AgentPlace find_agent();

// One request to the agent and the first `answer_size` bytes of its answer,
// within connect_timeout_s to reach it and read_timeout_s for the answer.
struct AgentReply {
    enum class Outcome { Answered, Silent, Unreachable };
    Outcome outcome = Outcome::Unreachable;
    std::string answer;
};
AgentReply exchange_with_agent(const AgentPlace& agent, std::string_view request,
                               size_t answer_size, int64_t connect_timeout_s,
                               int64_t read_timeout_s);

// The first `limit` bytes or so of a small file the user keeps (known_hosts,
// a key), read without waiting on a FIFO, a pipe or a device; "" when it
// cannot be opened.
std::string read_small_file(const std::string& path, size_t limit);

// The path names a regular file (not a FIFO, a pipe, a device or a folder).
bool is_regular_file(const std::string& path);

} // namespace velto
