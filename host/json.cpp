#include "json.h"

#include <cmath>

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
