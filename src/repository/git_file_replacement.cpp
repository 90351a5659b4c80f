#include "git_file_replacement.h"

#include "git_error.h"
#include "git_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velto {

bool symlinks_supported(git_repository* repo) {
    git_config* config_ptr = nullptr;
    int value = 1;
    if (git_repository_config_snapshot(&config_ptr, repo) == 0) {
        const git_config_ptr config(config_ptr);
        if (git_config_get_bool(&value, config.get(), "core.symlinks") != 0) {
            value = 1;
        }
    }
    git_error_clear();
    return value != 0;
}

int refuse_errno(const std::string& what) {
    return refuse(GIT_ERROR, what + ": " + std::strerror(errno));
}

FileReplacement::~FileReplacement() {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
    if (replaced_) {
        return;
    }
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
        rmdir(folder->c_str());
    }
    if (!link_.empty()) {
        symlink(link_target_.c_str(), (root_ + link_).c_str());
    }
}

int FileReplacement::make_folders(const std::string& link) {
    if (!link.empty()) {
        std::error_code ec;
        link_target_ = std::filesystem::read_symlink(root_ + link, ec).string();
        if (ec || unlink((root_ + link).c_str()) != 0) {
            return refuse_errno("cannot remove the symbolic link '" + link + "'");
        }
        link_ = link;
    }
    for (size_t slash = path_.find('/'); slash != std::string::npos;
         slash = path_.find('/', slash + 1)) {
        const std::string folder = root_ + path_.substr(0, slash);
        if (mkdir(folder.c_str(), 0777) == 0) {
            made_.push_back(folder);
        } else if (errno != EEXIST) {
            return refuse_errno("cannot create the folder '" + path_.substr(0, slash) + "'");
        }
    }
    return 0;
}

int FileReplacement::write_file(const char* content, size_t size, bool executable) {
    const int fd = open_temporary(executable ? 0777 : 0666);
    if (fd < 0) {
        return refuse_errno("cannot create a file beside '" + path_ + "'");
    }
    for (size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, content + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const int error = refuse_errno("cannot write '" + path_ + "'");
            close(fd);
            return error;
        }
        done += size_t(written);
    }
    if (close(fd) != 0) {
        return refuse_errno("cannot write '" + path_ + "'");
    }
    return 0;
}

int FileReplacement::write_link(const std::string& target) {
    temporary_ = temporary_name();
    if (symlink(target.c_str(), temporary_.c_str()) != 0) {
        temporary_.clear();
        return refuse_errno("cannot create a symbolic link beside '" + path_ + "'");
    }
    return 0;
}

int FileReplacement::replace() {
    if (rename(temporary_.c_str(), (root_ + path_).c_str()) != 0) {
        return refuse_errno("cannot replace '" + path_ + "'");
    }
    temporary_.clear();
    replaced_ = true;
    return 0;
}

std::string FileReplacement::temporary_name() const {
    static unsigned int counter = 0;
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    return root_ + folder + ".velto-new-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

int FileReplacement::open_temporary(mode_t mode) {
    temporary_ = temporary_name();
    const int fd =
        open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        temporary_.clear();
    }
    return fd;
}

} // namespace velto
