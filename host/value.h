// The host's own values: what a velto_value is, seen from the editor's side.
#pragma once

#include <velto_abi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velto_host {

class Value;
using Array = std::vector<Value>;
struct DictionaryEntry;
// Insertion order is kept, as the editor's dictionaries keep it.
using Dictionary = std::vector<DictionaryEntry>;

class Value {
public:
    // The kinds of value the table hands over (velto_value_type).
    enum class Type {
        Nil = VELTO_TYPE_NIL,
        Bool = VELTO_TYPE_BOOL,
        Int = VELTO_TYPE_INT,
        Real = VELTO_TYPE_REAL,
        String = VELTO_TYPE_STRING,
        Array = VELTO_TYPE_ARRAY,
        Dictionary = VELTO_TYPE_DICTIONARY
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    Value(int value) : data_(static_cast<int64_t>(value)) {}
    Value(int64_t value) : data_(value) {}
    Value(double value) : data_(value) {}
    Value(const char* text) : data_(std::string(text)) {}
    Value(std::string text) : data_(std::move(text)) {}
    Value(Array array) : data_(std::make_shared<Array>(std::move(array))) {}
    Value(Dictionary dictionary) : data_(std::make_shared<Dictionary>(std::move(dictionary))) {}

    Type type() const noexcept {
        // The index of the alternative held, so each kind sits at its number.
        using Data = decltype(data_);
        static_assert(
            std::is_same_v<std::variant_alternative_t<VELTO_TYPE_NIL, Data>, std::monostate> &&
            std::is_same_v<std::variant_alternative_t<VELTO_TYPE_BOOL, Data>, bool> &&
            std::is_same_v<std::variant_alternative_t<VELTO_TYPE_INT, Data>, int64_t> &&
            std::is_same_v<std::variant_alternative_t<VELTO_TYPE_REAL, Data>, double> &&
            std::is_same_v<std::variant_alternative_t<VELTO_TYPE_STRING, Data>, std::string> &&
            std::variant_size_v<Data> == VELTO_TYPE_DICTIONARY + 1);
        return static_cast<Type>(data_.index());
    }
    bool is_nil() const noexcept { return type() == Type::Nil; }

    // The total conversions the plug-in's arguments go through:
    // bool: nil false; numbers non-zero; strings, arrays, dictionaries non-empty.
    bool as_bool() const noexcept;
    // int: nil 0; bool 0 or 1; real truncated and clamped (NaN 0); a string
    // that holds a decimal integer (blanks around it allowed) its value,
    // clamped, any other string 0; arrays and dictionaries 0.
    int64_t as_int() const noexcept;
    // string: nil ""; bool "true"/"false"; numbers in decimal; arrays and
    // dictionaries as JSON text.
    std::string as_string() const;

    // Direct access; the caller checks the type first. Copies of a value share
    // its arrays and dictionaries until one of them is changed: the writable
    // accessors give the value a copy of its own first.
    const std::string& string() const { return std::get<std::string>(data_); }
    std::string& string() { return std::get<std::string>(data_); }
    const Array& array() const { return *std::get<Shared<Array>>(data_); }
    Array& array() { return own(std::get<Shared<Array>>(data_)); }
    const Dictionary& dictionary() const { return *std::get<Shared<Dictionary>>(data_); }
    Dictionary& dictionary() { return own(std::get<Shared<Dictionary>>(data_)); }
    bool boolean() const { return std::get<bool>(data_); }
    int64_t integer() const { return std::get<int64_t>(data_); }
    double real() const { return std::get<double>(data_); }

    // A dictionary's value at `key`, or nil (also for other types).
    Value get(const Value& key) const;
    Value get(const char* key) const { return get(Value(key)); }
    void set(const Value& key, Value value);

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    template <class T> using Shared = std::shared_ptr<T>;
    template <class T> static T& own(Shared<T>& shared) {
        if (shared.use_count() > 1) {
            shared = std::make_shared<T>(*shared);
        }
        return *shared;
    }

    std::variant<std::monostate, bool, int64_t, double, std::string, Shared<Array>,
                 Shared<Dictionary>>
        data_;
};

struct DictionaryEntry {
    Value key;
    Value value;
    bool operator==(const DictionaryEntry& other) const {
        return key == other.key && value == other.value;
    }
};

// Builds a dictionary from key/value pairs, in order.
Value make_dictionary(std::initializer_list<std::pair<const char*, Value>> entries);

} // namespace velto_host
