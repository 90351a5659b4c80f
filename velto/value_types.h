// The host's value types as the plug-in sees them. Each object owns one host
// value and gives it back when destroyed; copies are deep, as the host's are.
#pragma once

#include <velto/velto_abi.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace velto {

class Variant;
class Dictionary;

namespace detail {
struct ValueDeleter {
    void operator()(velto_value* value) const noexcept;
};
using ValuePtr = std::unique_ptr<velto_value, ValueDeleter>;
ValuePtr copy_value(const velto_value* value);
} // namespace detail

// UTF-8 text. Bytes that are not valid UTF-8 are kept as they are, so a file
// name of any bytes survives the round trip through the host.
class String {
public:
    String();
    String(const char* utf8);
    String(const char* bytes, size_t length);
    explicit String(char32_t character);
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String();

    String operator+(const String& other) const;
    String& operator+=(const String& other);
    friend String operator+(const char* left, const String& right);
    bool operator==(const String& other) const noexcept;
    bool operator!=(const String& other) const noexcept { return !(*this == other); }

    // Characters, not bytes; a byte that is not part of valid UTF-8 counts as one.
    int64_t length() const noexcept;
    // Removes every character up to U+0020 from the sides asked for.
    String strip_edges(bool left = true, bool right = true) const;

    // `decimals` < 0 gives the shortest text that reads back the same value.
    static String num(double value, int decimals = -1);
    // Digits in `base` (2 to 36), a minus sign for negative values.
    static String num_int64(int64_t value, int base = 10, bool capitalize_hex = false);

    // A NUL-terminated copy from the host's allocator; free it with velto_free.
    char* alloc_c_string() const;

    std::string_view bytes() const noexcept;
    const velto_value* value() const noexcept { return borrowed_ ? borrowed_ : value_.get(); }
    static String adopt(velto_value* owned);
    // Reads the host's string without a copy, for a method's argument, which
    // the host keeps alive for the call. Anything that can outlive the call
    // (a copy, a move, the released value) takes a copy of its own.
    static String borrow(const velto_value* string) noexcept;
    velto_value* release() noexcept;

private:
    struct Borrowed {};
    String(const velto_value* string, Borrowed) noexcept : borrowed_(string) {}
    explicit String(detail::ValuePtr owned) noexcept : value_(std::move(owned)) {}

    detail::ValuePtr value_;
    const velto_value* borrowed_ = nullptr;
};

class Array {
public:
    class Element;

    Array();
    Array(const Array& other);
    Array(Array&& other) noexcept = default;
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept = default;
    ~Array() = default;

    void push_back(const Variant& element);
    // The same without a Variant made first: the host takes its own copy.
    void push_back(const String& element);
    void push_back(const Array& element);
    void push_back(const Dictionary& element);
    int64_t size() const noexcept;
    Element operator[](int index);
    Variant operator[](int index) const;

    const velto_value* value() const noexcept { return value_.get(); }
    static Array adopt(velto_value* owned);
    velto_value* release() noexcept { return value_.release(); }

private:
    // Takes an owned value over without making an empty one first.
    explicit Array(detail::ValuePtr owned) noexcept : value_(std::move(owned)) {}

    detail::ValuePtr value_;
};

class Dictionary {
public:
    class Entry;

    Dictionary();
    Dictionary(const Dictionary& other);
    Dictionary(Dictionary&& other) noexcept = default;
    Dictionary& operator=(const Dictionary& other);
    Dictionary& operator=(Dictionary&& other) noexcept = default;
    ~Dictionary() = default;

    // Reading a missing key yields nil.
    Entry operator[](const Variant& key);
    Variant operator[](const Variant& key) const;

    const velto_value* value() const noexcept { return value_.get(); }
    static Dictionary adopt(velto_value* owned);
    velto_value* release() noexcept { return value_.release(); }

private:
    // Takes an owned value over without making an empty one first.
    explicit Dictionary(detail::ValuePtr owned) noexcept : value_(std::move(owned)) {}

    detail::ValuePtr value_;
};

// Any host value. Conversions never fail: nil reads as false, 0 and "".
class Variant {
public:
    enum Type { NIL, BOOL, INT, REAL, STRING, ARRAY, DICTIONARY };

    Variant();
    Variant(bool value);
    Variant(int value);
    Variant(int64_t value);
    Variant(const char* utf8);
    Variant(const String& value);
    Variant(const Array& value);
    Variant(const Dictionary& value);
    // Take the value over without a copy: a method's result on its way to
    // the host, an element on its way into an array.
    Variant(String&& value) noexcept;
    Variant(Array&& value) noexcept;
    Variant(Dictionary&& value) noexcept;
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept = default;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept = default;
    ~Variant() = default;

    Type get_type() const noexcept;
    operator bool() const noexcept;
    operator int64_t() const noexcept;
    operator String() const;
    operator Array() const;
    operator Dictionary() const;

    const velto_value* value() const noexcept { return value_.get(); }
    static Variant adopt(velto_value* owned);
    // Hands the value to the host; this Variant is empty afterwards.
    velto_value* release() noexcept { return value_.release(); }

private:
    // Takes an owned value over without making an empty one first.
    explicit Variant(detail::ValuePtr owned) noexcept : value_(std::move(owned)) {}

    detail::ValuePtr value_;
};

// Writable view of one array element.
class Array::Element {
public:
    Element(velto_value* array, int64_t index) : array_(array), index_(index) {}
    Element& operator=(const Variant& element);
    Variant get() const;
    operator Variant() const;

private:
    velto_value* array_;
    int64_t index_;
};

// Writable view of one dictionary entry.
class Dictionary::Entry {
public:
    Entry(velto_value* dictionary, Variant key) : dictionary_(dictionary), key_(std::move(key)) {}
    Entry& operator=(const Variant& value);
    Variant get() const;
    operator Variant() const;
    operator int64_t() const;

private:
    velto_value* dictionary_;
    Variant key_;
};

} // namespace velto
