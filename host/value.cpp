#include "value.h"

#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velto_host {

bool Value::as_bool() const noexcept {
    switch (type()) {
    case Type::Nil:
        return false;
    case Type::Bool:
        return boolean();
    case Type::Int:
        return integer() != 0;
    case Type::Real:
        return real() != 0.0;
    case Type::String:
        return !string().empty();
    case Type::Array:
        return !array().empty();
    case Type::Dictionary:
        return !dictionary().empty();
    }
    return false;
}

int64_t Value::as_int() const noexcept {
    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    constexpr auto highest = std::numeric_limits<int64_t>::max();
    switch (type()) {
    case Type::Bool:
        return boolean() ? 1 : 0;
    case Type::Int:
        return integer();
    case Type::Real: {
        const double r = real();
        if (std::isnan(r)) {
            return 0;
        }
        if (r <= static_cast<double>(lowest)) {
            return lowest;
        }
        if (r >= static_cast<double>(highest)) {
            return highest;
        }
        return static_cast<int64_t>(r);
    }
    case Type::String: {
        const std::string& text = string();
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(begin, &end, 10);
        if (end == begin) {
            return 0;
        }
        while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
            ++end;
        }
        if (static_cast<size_t>(end - begin) != text.size()) {
            return 0; // not an integer as a whole, embedded NUL included
        }
        return static_cast<int64_t>(parsed); // strtoll clamps on overflow
    }
    default:
        return 0;
    }
}

std::string Value::as_string() const {
    switch (type()) {
    case Type::Nil:
        return "";
    case Type::Bool:
        return boolean() ? "true" : "false";
    case Type::Int:
        return std::to_string(integer());
    case Type::String:
        return string();
    default:
        return dump_json(to_json(*this));
    }
}

Value Value::get(const Value& key) const {
    if (type() != Type::Dictionary) {
        return Value();
    }
    for (const DictionaryEntry& entry : dictionary()) {
        if (entry.key == key) {
            return entry.value;
        }
    }
    return Value();
}

void Value::set(const Value& key, Value value) {
    if (type() != Type::Dictionary) {
        return;
    }
    for (DictionaryEntry& entry : dictionary()) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    dictionary().push_back(DictionaryEntry{key, std::move(value)});
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type()) {
        return false;
    }
    switch (type()) {
    case Type::Array:
        return array() == other.array();
    case Type::Dictionary:
        return dictionary() == other.dictionary();
    default:
        return data_ == other.data_;
    }
}

Value make_dictionary(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value result{Dictionary{}};
    for (const auto& [key, value] : entries) {
        result.set(Value(key), value);
    }
    return result;
}

} // namespace velto_host
