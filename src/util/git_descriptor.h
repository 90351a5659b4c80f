// The one owner of a file descriptor (on Windows, a C runtime descriptor of
// _wopen): closed once, when the owner goes. The closing is each platform's
// own (git_descriptor_posix.cpp, git_descriptor_windows.cpp).
#pragma once

namespace velto {

// Closes `fd`, a descriptor of the platform's C library.
void close_descriptor(int fd);

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    // Closes the one held (if any) and holds `fd` (-1: none).
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close_descriptor(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace velto
