/*
 * Sends messages to the host's output functions, with the text as a host value but function and
 * file as C strings.
 */
#include "output.h"

#include "host_api.h"

#include <string>

namespace velto {

void Velto::print(const String& message) {
    api().print(message.value());
}

void Velto::print_warning(const String& description, const String& function, const String& file,
                          int line) {
    // The temporary copies supply the terminating null and live until the host call returns.
    api().print_warning(description.value(), std::string(function.bytes()).c_str(),
                        std::string(file.bytes()).c_str(), line);
}

void Velto::print_error(const String& description, const String& function, const String& file,
                        int line) {
    api().print_error(description.value(), std::string(function.bytes()).c_str(),
                      std::string(file.bytes()).c_str(), line);
}

} // namespace velto
