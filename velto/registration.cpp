/*
 * Keeps the library handle and does the non-template part of checking arguments and reporting
 * failed calls. method_wrapper checks the argument count, then accepts() up to the first refusal,
 * and calls read() only when nothing was refused. The report functions are noexcept and swallow
 * their own exceptions, since one escaping would end the process.
 */
#include "registration.h"

#include <string>
#include <string_view>

namespace velto {
namespace {
void* current_library = nullptr;
}

void* library_handle() noexcept {
    return current_library;
}

// Must run before register_class and register_method, which pass the handle to the host.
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
        // With 2 declared and 1 given, the text ends "takes 2 arguments, but the call gave 1."
        const std::string text = std::string(class_name) + "." + method + " takes " +
                                 std::to_string(declared) + " argument" +
                                 (declared == 1 ? "" : "s") + ", but the call gave " +
                                 std::to_string(given) + ".";
        Velto::print_error(String(text.c_str()), method, "", 0);
    } catch (...) {
    }
}

namespace {

// Compares by length, so "true" followed by more bytes does not match; null bytes match nothing.
bool string_is(const velto_value* value, std::string_view text) noexcept {
    size_t length = 0;
    const char* bytes = api().string_bytes(value, &length);
    return bytes != nullptr && std::string_view(bytes, length) == text;
}

// What a refused argument was, without repeating its content.
std::string described(const velto_value* value) {
    switch (api().value_type(value)) {
    case VELTO_TYPE_NIL:
        return "nil";
    case VELTO_TYPE_INT:
        return "the integer " + std::to_string(api().value_as_int(value));
    case VELTO_TYPE_REAL:
        return "a real number";
    case VELTO_TYPE_STRING:
        return "a string";
    case VELTO_TYPE_ARRAY:
        return "an array";
    case VELTO_TYPE_DICTIONARY:
        return "a dictionary";
    // No declared type refuses a boolean, so this case needs no wording of its own.
    case VELTO_TYPE_BOOL:
        break;
    }
    return "a value of another type";
}

} // namespace

bool Argument<bool>::accepts(const velto_value* value) noexcept {
    switch (api().value_type(value)) {
    case VELTO_TYPE_BOOL:
        return true;
    case VELTO_TYPE_INT: {
        const int64_t number = api().value_as_int(value);
        // 2 is refused here, although a plain conversion would make it true.
        return number == 0 || number == 1;
    }
    case VELTO_TYPE_STRING:
        // The match is exact: "True" or "true " is refused.
        return string_is(value, "true") || string_is(value, "false");
    default:
        return false;
    }
}

// Relies on accepts() having passed: a string that is not "true" can then only be "false".
bool Argument<bool>::read(const velto_value* value) noexcept {
    if (api().value_type(value) == VELTO_TYPE_STRING) {
        return string_is(value, "true");
    }
    return api().value_as_bool(value) != 0;
}

void report_refused_argument(const char* class_name, const char* method, int index,
                             const char* expected, const velto_value* given) noexcept {
    try {
        // index counts from 0, the message from 1: index 0 reads "argument 1".
        const std::string text = std::string(class_name) + "." + method + " takes " + expected +
                                 " as argument " + std::to_string(index + 1) +
                                 ", but the call gave " + described(given) + ". Nothing was done.";
        Velto::print_error(String(text.c_str()), method, "", 0);
    } catch (...) {
    }
}

} // namespace detail
} // namespace velto
