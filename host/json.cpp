#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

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

// As nlohmann's dump writes a string: quotes, backslashes and control
// characters escaped; text with bytes beyond ASCII goes through nlohmann
// itself, which also replaces what is not UTF-8.
void write_text(std::ostream& out, const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out << dump_json(json(text));
            return;
        }
    }
    out.put('"');
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escaped = nullptr;
        char code[8];
        switch (c) {
        case '"':
            escaped = "\\\"";
            break;
        case '\\':
            escaped = "\\\\";
            break;
        case '\b':
            escaped = "\\b";
            break;
        case '\f':
            escaped = "\\f";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        case '\t':
            escaped = "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                escaped = code;
            }
        }
        if (escaped != nullptr) {
            out.write(text.data() + plain, static_cast<std::streamsize>(i - plain));
            out << escaped;
            plain = i + 1;
        }
    }
    out.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
    out.put('"');
}

// JSON keys are text: two keys of one text (1 and "1") make one member, as
// to_json makes it.
bool has_twin_keys(const Dictionary& dictionary) {
    const bool small = dictionary.size() <= 8 &&
                       std::all_of(dictionary.begin(), dictionary.end(), [](const auto& entry) {
                           return entry.key.type() == Value::Type::String;
                       });
    if (small) { // the builders' dictionaries: no set to allocate
        for (size_t i = 0; i < dictionary.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (dictionary[i].key.string() == dictionary[j].key.string()) {
                    return true;
                }
            }
        }
        return false;
    }
    std::unordered_set<std::string> seen;
    for (const DictionaryEntry& entry : dictionary) {
        if (!seen.insert(entry.key.as_string()).second) {
            return true;
        }
    }
    return false;
}

void write_value(std::ostream& out, const Value& value) {
    switch (value.type()) {
    case Value::Type::Nil:
        out << "null";
        return;
    case Value::Type::Bool:
        out << (value.boolean() ? "true" : "false");
        return;
    case Value::Type::Int:
        out << value.integer();
        return;
    case Value::Type::String:
        write_text(out, value.string());
        return;
    case Value::Type::Array: {
        out.put('[');
        bool first = true;
        for (const Value& element : value.array()) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_value(out, element);
        }
        out.put(']');
        return;
    }
    case Value::Type::Dictionary: {
        const Dictionary& dictionary = value.dictionary();
        if (dictionary.size() > 1 && has_twin_keys(dictionary)) {
            out << dump_json(to_json(value));
            return;
        }
        out.put('{');
        bool first = true;
        for (const DictionaryEntry& entry : dictionary) {
            if (!first) {
                out.put(',');
            }
            first = false;
            write_text(out, entry.key.type() == Value::Type::String ? entry.key.string()
                                                                    : entry.key.as_string());
            out.put(':');
            write_value(out, entry.value);
        }
        out.put('}');
        return;
    }
    case Value::Type::Real:
        out << dump_json(to_json(value));
        return;
    }
}

} // namespace

void write_call_record(std::ostream& out, const std::string& method, const CallResult& call) {
    out << "{\"method\":";
    write_text(out, method);
    out << ",\"result\":";
    write_value(out, call.result);
    out << ",\"output\":[";
    for (size_t i = 0; i < call.output.size(); ++i) {
        const OutputLine& line = call.output[i];
        out << (i ? ",{\"kind\":" : "{\"kind\":");
        write_text(out, kind_name(line.kind));
        out << ",\"text\":";
        write_text(out, line.text);
        if (!line.function.empty()) {
            out << ",\"function\":";
            write_text(out, line.function);
        }
        if (!line.file.empty()) {
            out << ",\"file\":";
            write_text(out, line.file);
            out << ",\"line\":" << line.line;
        }
        out.put('}');
    }
    out << "],\"popups\":[";
    for (size_t i = 0; i < call.popups.size(); ++i) {
        if (i) {
            out.put(',');
        }
        write_text(out, call.popups[i]);
    }
    out << "]}";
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
