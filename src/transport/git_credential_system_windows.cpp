#include "git_credential_system.h"
#include "git_system.h"
#include "git_wide.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// The OpenSSH agent's pipe, where libssh2 looks when SSH_AUTH_SOCK is unset.
constexpr const char* openssh_agent_pipe = R"(\\.\pipe\openssh-ssh-agent)";
// What find_agent answers for Pageant, which has a window, not a path.
constexpr const char* pageant_address = "Pageant";

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

Handle owned(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

DWORD ms_until(Clock::time_point deadline) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1));
}

// Pageant's protocol, as PuTTY and libssh2 speak it: the request in a file
// mapping of ours, its name sent in a WM_COPYDATA; the answer comes back in
// the mapping. SendMessageTimeout bounds the wait that libssh2 leaves open.
AgentReply ask_pageant(std::string_view request, size_t answer_size, int64_t read_timeout_s) {
    constexpr DWORD copydata_id = 0x804e50ba;
    constexpr DWORD max_message = 8192;
    AgentReply reply;
    const HWND window = FindWindowW(L"Pageant", L"Pageant");
    if (window == nullptr || request.size() > max_message || answer_size > max_message) {
        return reply;
    }
    char name[32];
    std::snprintf(name, sizeof(name), "PageantRequest%08x",
                  static_cast<unsigned>(GetCurrentThreadId()));
    const Handle mapping = owned(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, max_message, name));
    if (!mapping) {
        return reply;
    }
    const std::unique_ptr<void, BOOL (*)(LPCVOID)> view(
        MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0), UnmapViewOfFile);
    if (!view) {
        return reply;
    }
    std::memcpy(view.get(), request.data(), request.size());
    COPYDATASTRUCT data = {copydata_id, static_cast<DWORD>(std::strlen(name) + 1), name};
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(
            window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
            static_cast<UINT>(std::min<int64_t>(read_timeout_s, 86400) * 1000), &result) == 0) {
        reply.outcome = GetLastError() == ERROR_TIMEOUT ? AgentReply::Outcome::Silent
                                                        : AgentReply::Outcome::Unreachable;
        return reply;
    }
    if (result == 0) {
        return reply;
    }
    reply.outcome = AgentReply::Outcome::Answered;
    reply.answer.assign(static_cast<const char*>(view.get()), answer_size);
    return reply;
}

// One overlapped read or write of the pipe, until `deadline`; a transfer
// still under way then is cancelled and waited for, so that nothing writes
// into `data` afterwards.
AgentReply::Outcome pipe_transfer(HANDLE pipe, bool writing, char* data, DWORD size,
                                  Clock::time_point deadline, DWORD& done) {
    const Handle event = owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        return AgentReply::Outcome::Unreachable;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    const BOOL finished = writing ? WriteFile(pipe, data, size, nullptr, &overlapped)
                                  : ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!finished && GetLastError() != ERROR_IO_PENDING) {
        return AgentReply::Outcome::Unreachable;
    }
    if (WaitForSingleObject(event.get(), ms_until(deadline)) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &done, TRUE);
        return AgentReply::Outcome::Silent;
    }
    return GetOverlappedResult(pipe, &overlapped, &done, FALSE) && done > 0
               ? AgentReply::Outcome::Answered
               : AgentReply::Outcome::Unreachable;
}

// A named pipe's path: anything else (a file, an MSYS socket file) would be
// written into.
bool is_pipe_path(const std::string& path) {
    std::string start = path.substr(0, 9);
    for (char& ch : start) {
        ch = ch == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return start == R"(\\.\pipe\)" && path.size() > 9;
}

AgentReply ask_pipe_agent(const std::string& path, std::string_view request, size_t answer_size,
                          int64_t connect_timeout_s, int64_t read_timeout_s) {
    AgentReply reply;
    if (!is_pipe_path(path)) {
        return reply;
    }
    const std::wstring wide = widen(path);
    const Clock::time_point connect_deadline =
        Clock::now() + std::chrono::seconds(connect_timeout_s);
    Handle pipe;
    for (;;) {
        pipe = owned(CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe && GetFileType(pipe.get()) != FILE_TYPE_PIPE) {
            return reply;
        }
        if (pipe) {
            break;
        }
        // Every instance busy is an agent that does not take the call.
        if (GetLastError() != ERROR_PIPE_BUSY) {
            return reply;
        }
        const DWORD left = ms_until(connect_deadline);
        if (left == 0) {
            reply.outcome = AgentReply::Outcome::Silent;
            return reply;
        }
        WaitNamedPipeW(wide.c_str(), left);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(read_timeout_s);
    std::string sent(request);
    DWORD done = 0;
    reply.outcome = pipe_transfer(pipe.get(), true, sent.data(), static_cast<DWORD>(sent.size()),
                                  deadline, done);
    if (reply.outcome != AgentReply::Outcome::Answered || done != sent.size()) {
        reply.outcome = reply.outcome == AgentReply::Outcome::Silent
                            ? AgentReply::Outcome::Silent
                            : AgentReply::Outcome::Unreachable;
        return reply;
    }
    std::string answer(answer_size, '\0');
    for (size_t got = 0; got < answer_size; got += done) {
        reply.outcome = pipe_transfer(pipe.get(), false, answer.data() + got,
                                      static_cast<DWORD>(answer_size - got), deadline, done);
        if (reply.outcome != AgentReply::Outcome::Answered) {
            return reply;
        }
    }
    reply.answer = std::move(answer);
    return reply;
}

// Paths in the device namespace (\\.\pipe\..., \\.\COM1, \\?\GLOBALROOT...),
// which are never a user's file; "\\?\C:\..." is a long path and stays.
bool device_path(const std::string& path) {
    if (path.size() < 4 || (path[0] != '\\' && path[0] != '/') || path[1] != path[0] ||
        path[3] != path[0]) {
        return false;
    }
    const bool long_drive_path = path[2] == '?' && path.size() >= 6 && path[5] == ':';
    return (path[2] == '.' || path[2] == '?') && !long_drive_path;
}

// A file on a disk, opened for `access` (0: for its attributes alone); none
// for a pipe, a console, a device (NUL, CON, COM1) or what does not exist.
Handle open_disk_file(const std::string& path, DWORD access) {
    if (path.empty() || device_path(path)) {
        return Handle();
    }
    Handle file = owned(CreateFileW(widen(path).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file && GetFileType(file.get()) != FILE_TYPE_DISK) {
        file.reset();
    }
    return file;
}

} // namespace

// libssh2 asks Pageant when its window is there, else the OpenSSH agent's
// pipe: SSH_AUTH_SOCK, else the service's own.
AgentPlace find_agent() {
    if (FindWindowW(L"Pageant", L"Pageant") != nullptr) {
        return {pageant_address, "Pageant"};
    }
    const std::string variable = environment_variable("SSH_AUTH_SOCK").value_or("");
    if (!variable.empty()) {
        return {variable, "SSH_AUTH_SOCK"};
    }
    return {openssh_agent_pipe, openssh_agent_pipe};
}

AgentReply exchange_with_agent(const AgentPlace& agent, std::string_view request,
                               size_t answer_size, int64_t connect_timeout_s,
                               int64_t read_timeout_s) {
    if (agent.address == pageant_address) {
        return ask_pageant(request, answer_size, read_timeout_s);
    }
    return ask_pipe_agent(agent.address, request, answer_size, connect_timeout_s, read_timeout_s);
}

std::string read_small_file(const std::string& path, size_t limit) {
    std::string content;
    const Handle file = open_disk_file(path, GENERIC_READ);
    char buffer[4096];
    DWORD got = 0;
    while (file && content.size() < limit &&
           ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        content.append(buffer, got);
    }
    return content;
}

bool is_regular_file(const std::string& path) {
    const Handle file = open_disk_file(path, 0);
    BY_HANDLE_FILE_INFORMATION information = {};
    return file && GetFileInformationByHandle(file.get(), &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace velto
