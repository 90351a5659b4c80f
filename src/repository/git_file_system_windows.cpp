// The plug-in's own file-system calls on Windows: the wide-character calls,
// with paths in the plug-in's form ("C:/Users/ada/game/x") converted at the
// call, and the share modes that let other programs go on reading, renaming
// and deleting what the plug-in looks at.
#include "git_file_system.h"
#include "git_paths.h"
#include "git_wide.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace velto {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replacement waits for another program (a virus scanner, an
// indexer, git status in a terminal) to let go of the file it replaces.
constexpr int replace_attempts = 20;
constexpr std::chrono::milliseconds replace_pause{50};

FileError last_error() {
    return FileError{int(GetLastError())};
}

FileError outcome(bool done) {
    return done ? FileError() : last_error();
}

// The path for a wide-character call: '\' between names, and past the
// 260 characters of MAX_PATH the "\\?\" form, which has no such limit (it
// takes an absolute path only, which the plug-in's paths are).
std::wstring system_path(const std::string& path) {
    std::wstring wide = widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0) {
        return wide;
    }
    if (wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\') {
        return L"\\\\?\\" + wide;
    }
    if (wide.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + wide.substr(2);
    }
    return wide;
}

// A handle that closes itself.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Windows counts 100 ns steps since 1601; libgit2 converts them so.
git_index_time index_time(const FILETIME& time) {
    const int64_t steps =
        (int64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime) - int64_t(116444736000000000);
    return {int32_t(steps / 10000000), uint32_t(steps % 10000000 * 100)};
}

bool attributes_of(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

// The reparse tag of a reparse point (a symbolic link, a junction, a cloud
// file's placeholder); 0 when there is none.
DWORD reparse_tag(const std::string& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(system_path(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
}

// The layout of the answer to FSCTL_GET_REPARSE_POINT for a symbolic link or
// a junction (the Driver Kit's REPARSE_DATA_BUFFER, which mingw-w64's
// headers for programs lack).
struct ReparseData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
};
constexpr ULONG symbolic_link_relative = 1;

std::string link_text(const wchar_t* text, size_t length) {
    std::wstring target(text, length / sizeof(wchar_t));
    if (target.rfind(L"\\??\\", 0) == 0) {
        target.erase(0, 4);
    }
    std::string utf8 = narrow(target);
    for (char& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    return utf8;
}

} // namespace

bool FileError::exists() const {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

bool FileError::missing() const {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool FileError::held_open() const {
    // A file being deleted while another program still has it open refuses
    // everything with "access denied" until that program lets go.
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

std::string FileError::text() const {
    std::string words = windows_error_text(unsigned(code));
    if (held_open()) {
        words += " (another program may have the file open: close it, or wait until it is "
                 "done, and try again)";
    }
    return words;
}

std::string editor_path_form(std::string_view path) {
    std::string form(path);
    for (char& c : form) {
        if (c == '\\') {
            c = '/';
        }
    }
    return form;
}

bool names_git_folder(std::string_view name) {
    name = name.substr(0, name.find(':'));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.remove_suffix(1);
    }
    const auto is = [&](const char* other) {
        return name.size() == std::strlen(other) && _strnicmp(name.data(), other, name.size()) == 0;
    };
    return is(".git") || is("git~1");
}

FileInfo look_at(const std::string& path) {
    FileInfo info;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes_of(path, data)) {
        return info;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // git does not look through a link; a junction is one too. Other
        // reparse points (cloud files, deduplicated ones) are what they hold.
        const DWORD tag = reparse_tag(path);
        if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) {
            info.kind = FileInfo::Link;
            return info;
        }
    }
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileInfo::Folder
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileInfo::Other
                                                                        : FileInfo::File;
    if (info.kind == FileInfo::File) {
        info.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return info;
}

bool keeps_executable_bit() {
    return false;
}

bool read_index_file_data(const std::string& path, git_index_entry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes_of(path, data)) {
        return false;
    }
    // What libgit2's own stat gives on Windows: no inode, owner or device.
    entry.ctime = index_time(data.ftCreationTime);
    entry.mtime = index_time(data.ftLastWriteTime);
    entry.dev = 0;
    entry.ino = 0;
    entry.uid = 0;
    entry.gid = 0;
    entry.file_size = data.nFileSizeLow;
    return true;
}

bool modified_time(const std::string& path, time_t& seconds) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes_of(path, data)) {
        return false;
    }
    seconds = time_t(index_time(data.ftLastWriteTime).seconds);
    return true;
}

std::string real_folder(const std::string& path) {
    const Handle file(CreateFileW(system_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        return std::string();
    }
    std::vector<wchar_t> real(MAX_PATH);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.get(), real.data(), DWORD(real.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            // Some file systems (RAM disks, network redirectors; wine past
            // MAX_PATH) cannot say: the path as written, made absolute.
            std::string absolute;
            return absolute_path(path, absolute) ? absolute : std::string();
        }
        if (length < real.size()) {
            return windows_path_form(narrow(std::wstring_view(real.data(), length)));
        }
        real.resize(length + 1);
    }
}

bool is_absolute_path(const std::string& path) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    return (path.size() > 2 && path[1] == ':' && separator(path[2])) ||
           (path.size() > 1 && separator(path[0]) && separator(path[1]));
}

bool absolute_path(const std::string& path, std::string& absolute) {
    const std::wstring given = system_path(windows_path_form(path));
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetFullPathNameW(given.c_str(), DWORD(full.size()), full.data(), nullptr);
        if (length == 0) {
            return false;
        }
        if (length < full.size()) {
            absolute = windows_path_form(narrow(std::wstring_view(full.data(), length)));
            return true;
        }
        full.resize(length + 1);
    }
}

void make_folders_if_missing(const std::string& path) {
    if (GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return;
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':' &&
        path[slash - 1] != '/') {
        make_folders_if_missing(path.substr(0, slash));
    }
    CreateDirectoryW(system_path(path).c_str(), nullptr);
}

bool is_folder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileError make_folder(const std::string& path) {
    return outcome(CreateDirectoryW(system_path(path).c_str(), nullptr) != 0);
}

FileError remove_folder(const std::string& path) {
    return outcome(RemoveDirectoryW(system_path(path).c_str()) != 0);
}

FileError remove_file(const std::string& path) {
    return outcome(DeleteFileW(system_path(path).c_str()) != 0);
}

FileError create_file(const std::string& path, const char* data, size_t size, bool executable,
                      bool& created) {
    (void)executable; // Windows files have no executable bit
    // CREATE_NEW fails on anything already there, a dangling link too.
    const Handle file(CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    created = file.valid();
    if (!created) {
        return last_error();
    }
    for (size_t done = 0; done < size;) {
        const DWORD chunk = DWORD(std::min<size_t>(size - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data + done, chunk, &written, nullptr) || written == 0) {
            return last_error();
        }
        done += written;
    }
    return outcome(FlushFileBuffers(file.get()) != 0);
}

FileError read_file(const std::string& path, std::string& bytes) {
    const Handle file(CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            return FileError();
        }
        bytes.append(buffer, got);
    }
}

FileError read_file_end(const std::string& path, unsigned char* out, size_t size, bool& complete) {
    complete = false;
    const Handle file(CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file.get(), &length) || length.QuadPart < LONGLONG(size)) {
        return FileError();
    }
    OVERLAPPED at = {};
    const ULONGLONG offset = ULONGLONG(length.QuadPart) - size;
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    complete = ReadFile(file.get(), out, DWORD(size), &got, &at) && got == size;
    return FileError();
}

FileError read_link(const std::string& path, std::string& target) {
    const Handle link(CreateFileW(system_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
    if (!link.valid()) {
        return last_error();
    }
    std::vector<unsigned char> answer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, answer.data(),
                         DWORD(answer.size()), &got, nullptr)) {
        return last_error();
    }
    ReparseData data;
    std::memcpy(&data, answer.data(), sizeof data);
    // A symbolic link's names follow a flags word; a junction's do not.
    size_t names = sizeof data;
    if (data.tag == IO_REPARSE_TAG_SYMLINK) {
        names += sizeof(ULONG);
    } else if (data.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return FileError{ERROR_NOT_A_REPARSE_POINT};
    }
    const size_t offset = names + data.print_offset;
    if (data.print_length == 0 || offset + data.print_length > got) {
        const size_t substitute = names + data.substitute_offset;
        if (substitute + data.substitute_length > got) {
            return FileError{ERROR_INVALID_DATA};
        }
        target = link_text(reinterpret_cast<const wchar_t*>(answer.data() + substitute),
                           data.substitute_length);
        return FileError();
    }
    target = link_text(reinterpret_cast<const wchar_t*>(answer.data() + offset), data.print_length);
    return FileError();
}

FileError make_link(const std::string& target, const std::string& path) {
    // A link to a folder must say so; the target is taken from the link's
    // own folder when relative, as the system will.
    const size_t slash = path.rfind('/');
    const bool absolute = target.size() > 1 && (target[1] == ':' || target[0] == '/');
    const std::string resolved =
        absolute || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (is_folder(resolved) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    std::wstring wide_target = widen(target);
    for (wchar_t& c : wide_target) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return outcome(CreateSymbolicLinkW(system_path(path).c_str(), wide_target.c_str(), flags) != 0);
}

FileError hard_link(const std::string& existing, const std::string& link) {
    const std::wstring from = system_path(existing);
    const std::wstring to = system_path(link);
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
        return FileError();
    }
    const FileError error = last_error();
    if (error.code != ERROR_INVALID_FUNCTION && error.code != ERROR_NOT_SUPPORTED) {
        return error;
    }
    // FAT32 and exFAT (a project on a memory stick) have no hard links: a
    // copy that fails when `link` exists takes the lock as well.
    return outcome(CopyFileW(from.c_str(), to.c_str(), TRUE) != 0);
}

FileError replace_file(const std::string& from, const std::string& to) {
    const std::wstring source = system_path(from);
    const std::wstring target = system_path(to);
    FileError error;
    for (int attempt = 0; attempt < replace_attempts; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return FileError();
        }
        error = last_error();
        if (!error.held_open()) {
            return error;
        }
        // A read-only file (kept so by another version control, say) is
        // replaced all the same, as Git for Windows replaces it.
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            SetFileAttributesW(target.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
            continue;
        }
        std::this_thread::sleep_for(replace_pause);
    }
    return error;
}

} // namespace velto
