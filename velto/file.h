// The host's file access, by project path ("res://" is the project folder).
#pragma once

#include "value_types.h"

#include <memory>

namespace velto {

class File {
public:
    enum ModeFlags { READ = VELTO_FILE_READ, WRITE = VELTO_FILE_WRITE };

    // A new host file object; the host's object is released with the result.
    static std::unique_ptr<File> _new();
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool file_exists(const String& path) const;
    // 0 on success; the host refuses paths outside the project.
    int open(const String& path, int mode);
    void store_string(const String& text);
    void close();

private:
    explicit File(velto_file* file) : file_(file) {}
    velto_file* file_;
};

} // namespace velto
