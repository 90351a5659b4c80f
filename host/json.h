// Host values to and from JSON, for the command line and the tests.
#pragma once

#include "value.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velto_host {

nlohmann::ordered_json to_json(const Value& value);
Value from_json(const nlohmann::ordered_json& input);

// Text for a JSON line; bytes that are not UTF-8 show as U+FFFD.
std::string dump_json(const nlohmann::ordered_json& input);

// A command-line argument: a JSON number, true, false, null or a
// double-quoted JSON string is read as JSON; any other text is a string.
Value parse_argument(const std::string& text);

} // namespace velto_host
