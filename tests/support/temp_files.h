// Files of the tests: temporary folders that clean up after themselves, an
// owned file descriptor, and whole files read and written at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velto_test {

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with all its
// contents when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velto");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

private:
    std::string path_;
};

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Replaces every occurrence of `secret` by "***", for failure messages.
std::string redact(std::string text, const std::string& secret);

std::string read_file(const std::string& path);
// The lines of a log file written since the last take; the file is then removed.
std::vector<std::string> take_lines(const std::string& path);
// `from` replaced by `to` (as long) in the file, written in place: its size
// stays the same, so only its content (and times) tell the change.
void rewrite_in_place(const std::string& path, const std::string& from, const std::string& to);
// Creates the missing parent folders; `mode` applies even to an existing file.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

} // namespace velto_test
