/*
 * Implements the conversions, lookups and comparisons of Value and the storage of Dictionary.
 * Values switch on their type and read through the const accessors, which share a block, while set
 * goes through the writable one, which first separates a shared dictionary from its other holders.
 * Lookups walk the entries in insertion order, so their cost grows with the size. A Dictionary
 * keeps up to four entries inline and moves them to a heap block when grow is called.
 */
#include "value.h"

#include "json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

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
        // NaN fails both comparisons below and would reach the cast, which is undefined for it.
        if (std::isnan(r)) {
            return 0;
        }
        if (r <= static_cast<double>(lowest)) {
            return lowest;
        }
        // As a double, highest rounds up to 2^63, one past the range, so equality must clamp too.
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
        // strtoll skips leading blanks itself but not trailing ones: " 42 " gives 42, "42x" gives
        // 0.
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
    // Reals take this way too, along with arrays and dictionaries.
    default:
        return dump_json(to_json(*this));
    }
}

// Counted has no virtual destructor, so the block must be deleted as its exact type, which also
// picks the pool of the right size.
void Value::release() noexcept {
    switch (type_) {
    case Type::String:
        delete static_cast<Shared<std::string>*>(bits_.shared);
        return;
    case Type::Array:
        delete static_cast<Shared<Array>*>(bits_.shared);
        return;
    case Type::Dictionary:
        delete static_cast<Shared<Dictionary>*>(bits_.shared);
        return;
    default:
        return;
    }
}

Value Value::get(const Value& key) const {
    if (type() != Type::Dictionary) {
        return Value();
    }
    for (const DictionaryEntry& entry : dictionary()) {
        // Keys match by type as well: the integer 1 does not find the real 1.0.
        if (entry.key == key) {
            return entry.value;
        }
    }
    return Value();
}

const Value* Value::find(std::string_view key) const {
    if (type() != Type::Dictionary) {
        return nullptr;
    }
    for (const DictionaryEntry& entry : dictionary()) {
        if (entry.key.type() == Type::String && entry.key.string() == key) {
            // Points into the dictionary's own storage, so it holds only until that dictionary
            // changes or is released.
            return &entry.value;
        }
    }
    return nullptr;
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
    case Type::Nil:
        return true;
    case Type::Bool:
        return boolean() == other.boolean();
    case Type::Int:
        return integer() == other.integer();
    case Type::Real:
        // NaN equals nothing, itself included, so set with a NaN key appends a new entry each
        // time.
        return real() == other.real();
    case Type::String:
        return string() == other.string();
    case Type::Array:
        return array() == other.array();
    case Type::Dictionary:
        return dictionary() == other.dictionary();
    }
    return false;
}

Dictionary::Dictionary(std::initializer_list<DictionaryEntry> entries) {
    reserve(entries.size());
    for (const DictionaryEntry& entry : entries) {
        emplace_back(entry.key, entry.value);
    }
}

Dictionary::Dictionary(const Dictionary& other) {
    reserve(other.size_);
    for (const DictionaryEntry& entry : other) {
        emplace_back(entry.key, entry.value);
    }
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    if (this != &other) {
        // Copied in full first, so a failed allocation leaves the old entries in place.
        Dictionary copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
    if (this != &other) {
        clear();
        // After clear nothing is left to destroy, so the move constructor can rebuild the object
        // in place.
        new (this) Dictionary(std::move(other));
    }
    return *this;
}

void Dictionary::grow(size_t capacity) {
    // capacity_ has 32 bits: doubling 2^31 gives 2^32, which would be stored as 0.
    if (capacity > max_size()) {
        throw std::length_error("a dictionary of more than 2^32 - 1 entries");
    }
    auto* moved = static_cast<DictionaryEntry*>(::operator new(capacity * sizeof(DictionaryEntry)));
    for (size_t i = 0; i < size_; ++i) {
        // data() follows heap_, so heap_ may change only after every entry has moved out of the
        // old storage.
        new (moved + i) DictionaryEntry{std::move(data()[i])};
        data()[i].~DictionaryEntry();
    }
    if (heap_ != nullptr) {
        ::operator delete(heap_);
    }
    heap_ = moved;
    capacity_ = uint32_t(capacity);
}

bool Dictionary::operator==(const Dictionary& other) const {
    // Order counts: the same entries inserted in another order compare unequal.
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

Value make_dictionary(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value result{Dictionary{}};
    for (const auto& [key, value] : entries) {
        // Through set, a repeated key keeps its first position and takes the last value.
        result.set(Value(key), value);
    }
    return result;
}

} // namespace velto_host
