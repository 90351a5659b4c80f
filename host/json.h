// Host values to and from JSON, for the command line and the tests.
#pragma once

#include "plugin_host.h"
#include "value.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velto_host {

nlohmann::ordered_json to_json(const Value& value);
Value from_json(const nlohmann::ordered_json& input);

// Text for a JSON line; bytes that are not UTF-8 show as U+FFFD.
std::string dump_json(const nlohmann::ordered_json& input);

// The --json record of one call, {"method", "result", "output", "popups"},
// written straight from the host's values: the same text as dump_json of the
// record built as JSON, without a second copy of the result in memory.
void write_call_record(std::ostream& out, const std::string& method, const CallResult& call);

// How deeply an input line may nest arrays and objects, the call's own array
// included. A call needs two levels; deeper input is refused before anything
// that recurses sees it.
constexpr int max_input_depth = 32;

struct Call {
    std::string method;
    std::vector<Value> args;
};

// One input line, a JSON array ["METHOD", arg, ...]. nullopt with `why` set
// for anything else.
std::optional<Call> parse_call(const std::string& line, std::string& why);

// Readable bytes (of any value) a line needs past its end to be parsed where
// it lies; parse_call copies a line that lacks them first.
constexpr size_t input_padding = 64;
// parse_call for a line followed in memory by `input_padding` readable bytes:
// a line that carries a whole file is not copied.
std::optional<Call> parse_call_in_place(std::string_view line, std::string& why);

// A command-line argument: a JSON number, true, false, null or a
// double-quoted JSON string is read as JSON; any other text is a string.
Value parse_argument(const std::string& text);

} // namespace velto_host
