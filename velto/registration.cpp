#include "registration.h"

#include <string>

namespace velto {
namespace {
void* current_library = nullptr;
}

void* library_handle() noexcept {
    return current_library;
}

void set_library_handle(void* handle) noexcept {
    current_library = handle;
}

namespace detail {

void report_failed_call(const char* class_name, const char* method, const char* what) noexcept {
    try {
        Velto::print_error(String(class_name) + "." + method + " failed: " + what, method, "", 0);
    } catch (...) {
        // Nothing left to report with; the call already yields nil.
    }
}

void report_missing_arguments(const char* class_name, const char* method, int declared,
                              int given) noexcept {
    try {
        const std::string text = std::string(class_name) + "." + method + " takes " +
                                 std::to_string(declared) + " argument" +
                                 (declared == 1 ? "" : "s") + ", but the call gave " +
                                 std::to_string(given) + ".";
        Velto::print_error(String(text.c_str()), method, "", 0);
    } catch (...) {
    }
}

} // namespace detail
} // namespace velto
