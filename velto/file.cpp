/*
 * Forwards file access to the host through one handle per File, made in _new and freed by the
 * destructor.
 */
#include "file.h"

#include "host_api.h"

namespace velto {

std::unique_ptr<File> File::_new() {
    // std::make_unique could not reach the private constructor.
    return std::unique_ptr<File>(new File(api().file_new()));
}

File::~File() {
    api().file_free(file_);
}

bool File::file_exists(const String& path) const {
    return api().file_exists(file_, path.value()) != 0;
}

int File::open(const String& path, int mode) {
    return api().file_open(file_, path.value(), mode);
}

void File::store_string(const String& text) {
    api().file_store_string(file_, text.value());
}

void File::close() {
    api().file_close(file_);
}

} // namespace velto
