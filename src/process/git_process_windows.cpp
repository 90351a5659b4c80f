// The child processes on Windows: CreateProcessW with overlapped named pipes
// on the three standard streams, the child and what it starts in a job
// object. Programs start as Git for Windows starts them: a .exe directly, a
// script through the interpreter its "#!" line names (sh without one), sh
// found on PATH or beside git.exe.
//
// The pipes are read and written overlapped, from the thread that waits for
// the child, rather than by reader threads: a wait then watches all three
// streams at once as poll does on POSIX, with the same bounds, and nothing
// is left blocked in a read when a program the child left running holds a
// pipe open (a reader thread would be, and could not be joined).
#include "git_process.h"

#include "git_command_line.h"
#include "git_wide.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace velto {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// A handle closed once, when its owner goes; never INVALID_HANDLE_VALUE.
using Handle = std::unique_ptr<void, HandleCloser>;

Handle own(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Our end of one pipe, with the one read or write in flight on it.
struct Pipe {
    Handle handle;
    Handle event;
    OVERLAPPED overlapped = {};
    bool busy = false;
    std::string buffer;

    bool open() const { return handle != nullptr; }

    // Ends what is in flight (its buffer must outlive it), then the pipe.
    void close() {
        if (busy) {
            DWORD done = 0;
            CancelIoEx(handle.get(), &overlapped);
            GetOverlappedResult(handle.get(), &overlapped, &done, TRUE);
            busy = false;
        }
        handle.reset();
    }

    // Starts a read, or a write of the start of `data`; false when the
    // pipe is broken (the other end is gone) and was closed.
    bool begin(const std::string_view* data) {
        overlapped = {};
        overlapped.hEvent = event.get();
        ResetEvent(event.get());
        BOOL started = FALSE;
        if (data != nullptr) {
            buffer.assign(data->substr(0, 65536));
            started =
                WriteFile(handle.get(), buffer.data(), DWORD(buffer.size()), nullptr, &overlapped);
        } else {
            buffer.resize(65536);
            started =
                ReadFile(handle.get(), buffer.data(), DWORD(buffer.size()), nullptr, &overlapped);
        }
        // Done at once or not: the event tells, and the result is taken then.
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            close();
            return false;
        }
        busy = true;
        return true;
    }

    // The bytes moved by what was in flight once its event is set; nullopt
    // when the pipe broke (and was closed).
    std::optional<size_t> finish() {
        DWORD done = 0;
        const BOOL ok = GetOverlappedResult(handle.get(), &overlapped, &done, FALSE);
        busy = false;
        if (!ok) {
            close();
            return std::nullopt;
        }
        return size_t(done);
    }
};

// A pipe whose end for the child is inheritable (only ever handed over by
// name in the handle list). `inbound`: the child writes, we read.
bool make_pipe(Pipe& ours, Handle& theirs, bool inbound, std::string& error) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\velto-git-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial++) + L"-" +
                              std::to_wstring(GetTickCount64());
    ours.handle = own(CreateNamedPipeW(name.c_str(),
                                       (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                           PIPE_REJECT_REMOTE_CLIENTS,
                                       1, 65536, 65536, 0, nullptr));
    ours.event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    if (ours.handle != nullptr) {
        theirs = own(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0,
                                 &inherited, OPEN_EXISTING, 0, nullptr));
    }
    if (ours.handle == nullptr || ours.event == nullptr || theirs == nullptr) {
        error = "could not make pipes: " + windows_error_text(GetLastError());
        return false;
    }
    return true;
}

// --- The environment ---

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
    // "=C:=C:\game", the folder of each drive, is named "=C:".
    return entry.substr(0, entry.find(L'=', 1));
}

// The editor's environment, less `unset` and the names of `env`, plus
// `env`: names compared as Windows compares them, without regard to case;
// sorted by name, as CreateProcessW wants the block.
std::wstring environment_block(const ChildOptions& options) {
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring_view name = name_of(entry);
        bool replaced = false;
        for (const std::string& unset : options.unset) {
            replaced = replaced || same_name(widen(unset), name);
        }
        for (const auto& [set, value] : options.env) {
            replaced = replaced || same_name(widen(set), name);
        }
        if (!replaced) {
            entries.emplace_back(entry);
        }
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : options.env) {
        entries.push_back(widen(name) + L"=" + widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::wstring_view x = name_of(a);
        const std::wstring_view y = name_of(b);
        return CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) {
        block += L'\0';
    }
    return block;
}

// --- Finding the program ---

bool has_folder(const std::string& name) {
    return name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

bool ends_with(const std::string& name, const char* ending) {
    const size_t length = std::strlen(ending);
    return name.size() >= length && _stricmp(name.c_str() + name.size() - length, ending) == 0;
}

bool is_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> path_folders() {
    // The system's variable, as the child's environment block is: the C
    // runtime's copy misses what the editor set after this library loaded.
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), DWORD(path.size())));
    std::vector<std::string> folders;
    std::wstring_view rest = path;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(L';'), rest.size());
        std::wstring_view folder = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        // Never an empty entry: it would mean the working tree, the
        // repository's own folder.
        if (!folder.empty()) {
            folders.push_back(narrow(folder));
        }
    }
    return folders;
}

// A name without a folder as Git for Windows looks it up on PATH: NAME.exe,
// then NAME itself (a script) unless only programs will do.
std::optional<std::string> find_on_path(const std::string& name, bool programs_only) {
    std::vector<std::string> names = {ends_with(name, ".exe") ? name : name + ".exe"};
    if (!programs_only && names.front() != name) {
        names.push_back(name);
    }
    for (const std::string& folder : path_folders()) {
        for (const std::string& candidate : names) {
            const std::string path = folder + "\\" + candidate;
            if (is_file(path)) {
                return path;
            }
        }
    }
    return std::nullopt;
}

// Where Git for Windows keeps sh.exe and the other interpreters of scripts,
// relative to the folder of its git.exe (cmd\, bin\ or mingw64\bin\).
const char* const beside_git[] = {"..\\usr\\bin\\", "..\\bin\\", "..\\..\\usr\\bin\\"};

// An interpreter of scripts (sh, bash, perl): on PATH, else beside a
// git.exe on PATH, as Git for Windows installs them.
std::optional<std::string> find_interpreter(const std::string& name) {
    if (std::optional<std::string> found = find_on_path(name, true)) {
        return found;
    }
    for (const std::string& folder : path_folders()) {
        if (!is_file(folder + "\\git.exe")) {
            continue;
        }
        for (const char* relative : beside_git) {
            const std::string path = folder + "\\" + relative + name + ".exe";
            if (is_file(path)) {
                return path;
            }
        }
    }
    return std::nullopt;
}

std::string not_found(const std::string& name, const std::string& interpreter) {
    return "no " + interpreter + ".exe was found to run " + name +
           ": looked for it on PATH and, "
           "beside a git.exe on PATH, in ..\\usr\\bin, ..\\bin and ..\\..\\usr\\bin (where Git "
           "for Windows installs it)";
}

// The interpreter the "#!" line of the script at `path` names, if any.
std::string interpreter_of(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    char start[script_start_length] = {};
    file.read(start, sizeof start);
    return script_interpreter(std::string_view(start, size_t(file.gcount())));
}

// The program to start for `argv` and the argv it gets: a .exe as it is, a
// script behind its interpreter.
bool resolve(std::vector<std::string> argv, std::string& application,
             std::vector<std::string>& resolved, std::string& error) {
    std::string file = argv.front();
    if (!has_folder(file)) {
        std::optional<std::string> found =
            file == "sh" ? find_interpreter(file) : find_on_path(file, false);
        if (!found) {
            error = "could not run " + file + ": " +
                    (file == "sh" ? not_found("the command", "sh")
                                  : windows_error_text(ERROR_FILE_NOT_FOUND));
            return false;
        }
        file = *found;
    }
    // What is not a file at all is left for CreateProcessW to name the fault.
    if (ends_with(file, ".exe") || ends_with(file, ".com") || !is_file(file)) {
        application = file;
        argv.front() = file;
        resolved = std::move(argv);
        return true;
    }
    std::string interpreter = interpreter_of(file);
    if (interpreter.empty()) {
        interpreter = "sh";
    }
    const std::optional<std::string> found = find_interpreter(interpreter);
    if (!found) {
        error = "could not run " + argv.front() + ": " + not_found("it", interpreter);
        return false;
    }
    application = *found;
    argv.front() = file;
    argv.insert(argv.begin(), *found);
    resolved = std::move(argv);
    return true;
}

} // namespace

struct ChildProcess::Platform {
    Handle process;
    Handle job;
    Pipe in;
    Pipe out;
    Pipe err;
};

ChildProcess::ChildProcess() : platform_(std::make_unique<Platform>()) {}

bool ChildProcess::launch(const ChildOptions& options, std::string& error) {
    std::string application;
    std::vector<std::string> argv;
    if (!resolve(options.argv, application, argv, error)) {
        return false;
    }
    Platform& p = *platform_;
    Handle child_in;
    Handle child_out;
    Handle child_err;
    if (!make_pipe(p.in, child_in, false, error) || !make_pipe(p.out, child_out, true, error) ||
        (!options.stderr_into_stdout && !make_pipe(p.err, child_err, true, error))) {
        return false;
    }
    const HANDLE err = options.stderr_into_stdout ? child_out.get() : child_err.get();

    // The child inherits these handles and no other of the editor's.
    HANDLE inherited[] = {child_in.get(), child_out.get(), err};
    const DWORD inherited_count = options.stderr_into_stdout ? 2 : 3;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
        error = "could not run " + options.argv[0] + ": " + windows_error_text(GetLastError());
        return false;
    }
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = child_out.get();
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;

    // Git for Windows' sh splits its line by the MSYS2 runtime's rules.
    const bool msys2_shell =
        ends_with(application, "\\sh.exe") || ends_with(application, "/sh.exe");
    std::wstring line =
        widen(windows_command_line(argv, msys2_shell ? ArgumentRules::msys2 : ArgumentRules::msvc));
    std::wstring environment = environment_block(options);
    const std::wstring cwd = widen(options.cwd);
    std::wstring program = widen(application);
    std::replace(program.begin(), program.end(), L'/', L'\\');
    PROCESS_INFORMATION started = {};
    // Suspended until it is in its job, so that nothing it starts escapes it.
    const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                       CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                   environment.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                   &startup.StartupInfo, &started);
    const DWORD create_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!ok) {
        error = "could not run " + options.argv[0] + ": " + windows_error_text(create_error);
        return false;
    }
    p.process = own(started.hProcess);
    const Handle thread = own(started.hThread);
    // Without a job (one the editor's own job forbids) only the child
    // itself can be stopped.
    p.job = own(CreateJobObjectW(nullptr, nullptr));
    if (p.job != nullptr && !AssignProcessToJobObject(p.job.get(), p.process.get())) {
        p.job.reset();
    }
    ResumeThread(thread.get());
    return true;
}

ChildProcess::~ChildProcess() {
    close_input();
    platform_->out.close();
    platform_->err.close();
    kill_and_reap();
}

void ChildProcess::close_input() {
    platform_->in.close();
}

bool ChildProcess::input_open() const {
    return platform_->in.open();
}

bool ChildProcess::output_open() const {
    return platform_->out.open();
}

bool ChildProcess::errors_open() const {
    return platform_->err.open();
}

ChildProcess::Moved ChildProcess::serve_streams(std::string_view* pending,
                                                std::chrono::milliseconds wait) {
    Platform& p = *platform_;
    Pipe* pipes[3] = {pending != nullptr ? &p.in : nullptr, &p.out, &p.err};
    HANDLE events[3];
    Pipe* waiting[3];
    DWORD count = 0;
    bool broke = false;
    for (Pipe* pipe : pipes) {
        if (pipe == nullptr || !pipe->open()) {
            continue;
        }
        if (!pipe->busy && !pipe->begin(pipe == &p.in ? pending : nullptr)) {
            broke = true; // as a read of the end on POSIX: the state moved
            continue;
        }
        events[count] = pipe->event.get();
        waiting[count++] = pipe;
    }
    if (broke || count == 0) {
        return Moved::some;
    }
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, DWORD(wait.count()));
    if (woke == WAIT_TIMEOUT) {
        return Moved::none;
    }
    if (woke == WAIT_FAILED) {
        return Moved::failed;
    }
    for (DWORD i = 0; i < count; ++i) {
        Pipe& pipe = *waiting[i];
        if (WaitForSingleObject(pipe.event.get(), 0) != WAIT_OBJECT_0) {
            continue;
        }
        const std::optional<size_t> moved = pipe.finish();
        if (!moved) {
            // A child that closed its input takes nothing more; the caller
            // sees the data left unwritten.
            continue;
        }
        if (&pipe == &p.in) {
            pending->remove_prefix(std::min(*moved, pending->size()));
        } else {
            take(&pipe == &p.out, std::string_view(pipe.buffer.data(), *moved));
        }
    }
    return Moved::some;
}

void ChildProcess::end_output() {
    close_input();
    platform_->out.close();
    platform_->err.close();
}

namespace {

// An exit code as the caller's status: a crash (an NTSTATUS such as
// 0xC0000005, past the range of an int) counts as 255, never as success.
int status_of(DWORD code) {
    return code <= DWORD(INT_MAX) ? int(code) : 255;
}

} // namespace

void ChildProcess::reap_if_ended() {
    if (reaped_ || platform_->process == nullptr) {
        return;
    }
    const DWORD state = WaitForSingleObject(platform_->process.get(), 0);
    if (state == WAIT_TIMEOUT) {
        return;
    }
    reaped_ = true;
    ended_at_ = std::chrono::steady_clock::now();
    DWORD code = 0;
    if (state == WAIT_OBJECT_0 && GetExitCodeProcess(platform_->process.get(), &code)) {
        status_ = status_of(code);
    }
}

void ChildProcess::kill_and_reap() {
    if (reaped_ || platform_->process == nullptr) {
        return;
    }
    // The whole job: what a hung child started would hold on otherwise.
    if (platform_->job == nullptr || !TerminateJobObject(platform_->job.get(), 1)) {
        TerminateProcess(platform_->process.get(), 1);
    }
    WaitForSingleObject(platform_->process.get(), 10000);
    reaped_ = true;
}

std::vector<std::string> shell_command(const std::string& command) {
    if (!needs_shell(command)) {
        return {command};
    }
    return {"sh", "-c", command};
}

std::string program_path(const std::string& program) {
    if (has_folder(program)) {
        return program;
    }
    return find_on_path(program, false).value_or(program);
}

ProgramFile program_file(const std::string& path) {
    return is_file(path) ? ProgramFile::runnable : ProgramFile::none;
}

const char* const program_suffix = ".exe";

std::string make_temp_file(const std::string& prefix) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        return "";
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring path = std::wstring(folder, length) + widen(prefix) +
                                  std::to_wstring(random()) + std::to_wstring(random());
        // CREATE_NEW: never a file someone else put there first.
        const Handle file = own(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (file != nullptr) {
            return narrow(path);
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return "";
        }
    }
    return "";
}

} // namespace velto
