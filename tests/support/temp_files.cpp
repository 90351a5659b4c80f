/*
 * Manages temporary folders and descriptors by ownership, and reads, changes and writes whole
 * files for the tests. An empty path_ marks a TempDir that owns nothing, and a negative fd_ does
 * the same for UniqueFd. System call failures in the TempDir constructor and in write_file throw
 * with errno's text.
 */
#include "temp_files.h"

#include "support_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace velto_test {

using detail::fail_errno;

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer that ends in a null
    // character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        fail_errno("mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    // With an error_code remove_all reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from string may hold anything; it has to be empty, or both objects would remove the
    // same folder.
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes over the present folder and removes it at the end of this block.
        TempDir old(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::string TempDir::operator/(const std::string& relative) const {
    return path_ + "/" + relative;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    // The search goes on after the three asterisks; otherwise a secret of "*" would be found in
    // its own replacement forever.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> take_lines(const std::string& path) {
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    // The inner block has closed the file by now. A missing file gives no lines, and removing it
    // is no error.
    fs::remove(path);
    return lines;
}

void rewrite_in_place(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path);
    const size_t at = text.find(from);
    if (at == std::string::npos || from.size() != to.size()) {
        detail::fail("rewrite_in_place: \"" + from + "\" not in " + path + " or not as long as \"" +
                     to + "\"");
    }
    text.replace(at, from.size(), to);
    // Opening for both reading and writing does not truncate, so the same file keeps its size
    // while the bytes are overwritten.
    std::fstream same(path, std::ios::in | std::ios::out | std::ios::binary);
    same.write(text.data(), std::streamsize(text.size()));
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        fail_errno("open " + path);
    }
    // open applies the umask to `mode` and ignores it for an existing file, so the mode is set
    // again here.
    if (::fchmod(fd.get(), mode) != 0) {
        fail_errno("chmod " + path);
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken; an
        // interrupted call is repeated.
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail_errno("write " + path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace velto_test
