#include "json.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velto_host {

using json = nlohmann::ordered_json;

json to_json(const Value& value) {
    switch (value.type()) {
    case Value::Type::Nil:
        return nullptr;
    case Value::Type::Bool:
        return value.boolean();
    case Value::Type::Int:
        return value.integer();
    case Value::Type::Real:
        return std::isfinite(value.real()) ? json(value.real()) : json(nullptr);
    case Value::Type::String:
        return value.string();
    case Value::Type::Array: {
        json result = json::array();
        for (const Value& element : value.array()) {
            result.push_back(to_json(element));
        }
        return result;
    }
    case Value::Type::Dictionary: {
        // JSON object keys are strings; order is kept by building in order.
        json result = json::object();
        for (const DictionaryEntry& entry : value.dictionary()) {
            result[entry.key.as_string()] = to_json(entry.value);
        }
        return result;
    }
    }
    return nullptr;
}

Value from_json(const json& input) {
    switch (input.type()) {
    case json::value_t::boolean:
        return Value(input.get<bool>());
    case json::value_t::number_integer:
        return Value(input.get<int64_t>());
    case json::value_t::number_unsigned: {
        const auto n = input.get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<double>(n))
                                                    : Value(static_cast<int64_t>(n));
    }
    case json::value_t::number_float:
        return Value(input.get<double>());
    case json::value_t::string:
        return Value(input.get<std::string>());
    case json::value_t::array: {
        Array result;
        for (const json& element : input) {
            result.push_back(from_json(element));
        }
        return Value(std::move(result));
    }
    case json::value_t::object: {
        Value result{Dictionary{}};
        for (const auto& [key, element] : input.items()) {
            result.set(Value(key), from_json(element));
        }
        return result;
    }
    default:
        return Value();
    }
}

std::string dump_json(const json& input) {
    return input.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Input values; their depth is bounded by the parser's.
Value from_element(simdjson::dom::element element) {
    using type = simdjson::dom::element_type;
    switch (element.type()) {
    case type::ARRAY: {
        Array result;
        for (simdjson::dom::element child : simdjson::dom::array(element)) {
            result.push_back(from_element(child));
        }
        return Value(std::move(result));
    }
    case type::OBJECT: {
        Value result{Dictionary{}};
        for (simdjson::dom::key_value_pair entry : simdjson::dom::object(element)) {
            result.set(Value(std::string(entry.key)), from_element(entry.value));
        }
        return result;
    }
    case type::INT64:
        return Value(element.get_int64().value_unsafe());
    case type::UINT64: // only what does not fit an int64_t
        return Value(static_cast<double>(element.get_uint64().value_unsafe()));
    case type::DOUBLE:
        return Value(element.get_double().value_unsafe());
    case type::STRING:
        return Value(std::string(element.get_string().value_unsafe()));
    case type::BOOL:
        return Value(element.get_bool().value_unsafe());
    case type::NULL_VALUE:
        break;
    }
    return Value();
}

} // namespace

std::optional<Call> parse_call(const std::string& line, std::string& why) {
    // simdjson: a line that carries a whole file (the line diff's text) costs
    // little next to the call itself, and nesting is limited without
    // recursion. One parser keeps its buffers from line to line.
    thread_local simdjson::dom::parser parser;
    if (parser.max_depth() != max_input_depth &&
        parser.allocate(std::max<size_t>(line.size(), 4096), max_input_depth)) {
        why = "out of memory";
        return std::nullopt;
    }
    simdjson::dom::element document;
    const simdjson::error_code error = parser.parse(line).get(document);
    if (error == simdjson::DEPTH_ERROR) {
        why = "nested deeper than " + std::to_string(max_input_depth) + " levels";
        return std::nullopt;
    }
    if (error) {
        why = std::string("not JSON (") + simdjson::error_message(error) + ")";
        return std::nullopt;
    }
    simdjson::dom::array elements;
    std::string_view method;
    if (document.get(elements) || elements.size() == 0 || elements.at(0).get(method)) {
        why = "not an array that starts with a method name";
        return std::nullopt;
    }
    Call call{std::string(method), {}};
    call.args.reserve(elements.size() - 1);
    bool first = true;
    for (simdjson::dom::element element : elements) {
        if (!std::exchange(first, false)) {
            call.args.push_back(from_element(element));
        }
    }
    return call;
}

Value parse_argument(const std::string& text) {
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return Value(text);
    }
    if (parsed.is_number() || parsed.is_boolean() || parsed.is_null() || parsed.is_string()) {
        return from_json(parsed);
    }
    return Value(text);
}

} // namespace velto_host
