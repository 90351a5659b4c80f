/*
 * Implements four value wrappers on top of the host's function table: text, arrays, dictionaries
 * and a variant that can hold any of them. Values live in host memory behind owning pointers, and
 * the code reads and changes them through api() calls, so the host's table must be ready before a
 * wrapper is built. Constructors and adopt() take ownership in, release() hands it out, and
 * copying asks the host for a second value. A String can also borrow a host value, and copying,
 * moving or releasing such a String makes an owned copy first. Indexing a non-const container
 * gives a small view that reads and writes through to the container.
 */
#include "value_types.h"

#include "host_api.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace velto {
namespace detail {

// Runs when a ValuePtr drops a value it still holds; unique_ptr skips the call for a null pointer,
// so moved-from and released wrappers destroy nothing.
void ValueDeleter::operator()(velto_value* value) const noexcept {
    api().value_destroy(value);
}

ValuePtr copy_value(const velto_value* value) {
    return ValuePtr(api().value_copy(value));
}

} // namespace detail

namespace {

using detail::ValuePtr;

ValuePtr new_string(std::string_view bytes) {
    return ValuePtr(api().value_new_string(bytes.data(), bytes.size()));
}

// Length of the UTF-8 sequence starting at `text[0]`, or 0 when the bytes
// there are no valid sequence (then the byte stands for itself).
size_t utf8_sequence_length(std::string_view text) noexcept {
    // Reads text[0] unchecked, so the caller must pass at least one byte.
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    // Smallest code point that needs this length; anything below it is an overlong form and is
    // refused. C0 80 decodes to 0, below 0x80, and gives 0.
    uint32_t minimum = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts with code 3 and becomes (3 << 6) |
        // 0x29 = 0xE9, a valid two-byte sequence.
        code = (code << 6) | (next & 0x3F);
    }
    // The upper bound is needed because the lead mask lets F5 to F7 through; F5 already means at
    // least 0x140000. Surrogates are refused too.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// U+20AC takes the three-byte branch and gives E2 82 AC. The last branch does not check for an
// upper limit, so the caller must replace surrogates and values above 0x10FFFF beforehand.
std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

// ---- String ----

String::String() : value_(new_string({})) {}

String::String(const char* utf8) : value_(new_string(utf8 ? std::string_view(utf8) : "")) {}

// The length is passed on explicitly, so NUL bytes inside the text are kept.
String::String(const char* bytes, size_t length) : value_(new_string({bytes, length})) {}

// Code points that UTF-8 cannot carry become U+FFFD. U+0000 gives a string of one NUL byte, not an
// empty one.
String::String(char32_t character)
    : value_(new_string(character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)
                            ? encode_utf8(0xFFFD)
                            : encode_utf8(character))) {}

String::String(const String& other) : value_(detail::copy_value(other.value())) {}

// The new String always owns its value, since borrowed_ starts as null. A borrowing source keeps
// its borrow; an owning one is left without a value.
String::String(String&& other) noexcept
    : value_(other.borrowed_ ? detail::copy_value(other.borrowed_) : std::move(other.value_)) {}

String& String::operator=(const String& other) {
    if (this != &other) {
        value_ = detail::copy_value(other.value());
        borrowed_ = nullptr;
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (other.borrowed_) {
        value_ = detail::copy_value(other.borrowed_);
    } else {
        // The swap leaves this String's former value in `other`, which destroys it later.
        value_.swap(other.value_);
    }
    borrowed_ = nullptr;
    return *this;
}

// The host value must outlive the returned String, which neither copies nor frees it.
String String::borrow(const velto_value* string) noexcept {
    return String(string, Borrowed{}); // no move of the result: it stays a borrow
}

// The caller becomes the owner. Either way this String ends up with no value, and bytes() then
// returns an empty view.
velto_value* String::release() noexcept {
    if (borrowed_) {
        const velto_value* borrowed = borrowed_;
        borrowed_ = nullptr;
        return detail::copy_value(borrowed).release();
    }
    return value_.release();
}

String::~String() = default;

// The view points at bytes it does not own, so it must not be used once the value behind it is
// gone.
std::string_view String::bytes() const noexcept {
    size_t length = 0;
    const char* data = value() ? api().string_bytes(value(), &length) : nullptr;
    return data ? std::string_view(data, length) : std::string_view();
}

String String::operator+(const String& other) const {
    std::string joined(bytes());
    joined += other.bytes();
    return String(joined.data(), joined.size());
}

// The sum is a finished new value before the assignment, so `s += s` works, and a borrowing String
// becomes an owning one without touching the host's string.
String& String::operator+=(const String& other) {
    return *this = *this + other;
}

String operator+(const char* left, const String& right) {
    return String(left) + right;
}

// Compares raw bytes without normalization: C3 A9 and 65 CC 81 both display as é but are unequal.
bool String::operator==(const String& other) const noexcept {
    return bytes() == other.bytes();
}

int64_t String::length() const noexcept {
    std::string_view text = bytes();
    int64_t count = 0;
    while (!text.empty()) {
        const size_t step = utf8_sequence_length(text);
        // An invalid byte still advances by one, so the loop ends; 61 C3 A9 FF counts as 3.
        text.remove_prefix(step ? step : 1);
        ++count;
    }
    return count;
}

String String::strip_edges(bool left, bool right) const {
    std::string_view text = bytes();
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be stripped as blanks, damaging UTF-8 text.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (left && !text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (right && !text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return String(text.data(), text.size());
}

String String::num(double value, int decimals) {
    // Handled before printf, which may put a sign on a NaN.
    if (std::isnan(value)) {
        return String("nan");
    }
    if (std::isinf(value)) {
        return String(value < 0 ? "-inf" : "inf");
    }
    char buffer[64];
    if (decimals < 0) {
        // Fewest digits that read back the same double.
        for (int precision = 1; precision <= 17; ++precision) {
            // 0.1 stops at precision 1, while 1.0 / 3 needs 16. Seventeen digits are enough for
            // any IEEE double, so the buffer holds an exact text even if the loop runs out.
            std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
            if (std::strtod(buffer, nullptr) == value) {
                break;
            }
        }
    } else {
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals > 30 ? 30 : decimals, value);
    }
    return String(buffer);
}

String String::num_int64(int64_t value, int base, bool capitalize_hex) {
    if (base < 2 || base > 36) {
        base = 10;
    }
    const char* digits = capitalize_hex ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        : "0123456789abcdefghijklmnopqrstuvwxyz";
    // Work on the magnitude as unsigned so INT64_MIN has a value too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The longest result is INT64_MIN in base 2: 64 digits and a sign. No terminator is needed
    // because the length is passed on.
    char buffer[66];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Digits are written from the back, lowest first: -255 in base 16 gives f, f, then the sign,
    // so "-ff". Testing at the end lets 0 produce one digit.
    do {
        *--p = digits[magnitude % static_cast<uint64_t>(base)];
        magnitude /= static_cast<uint64_t>(base);
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    return String(p, static_cast<size_t>(end - p));
}

// Returns null when the allocation fails. NUL bytes inside the text are copied too, so a C reader
// stops at the first of them.
char* String::alloc_c_string() const {
    const std::string_view text = bytes();
    auto* copy = static_cast<char*>(velto_alloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// Takes ownership without copying; the caller must not destroy or adopt the same pointer again.
String String::adopt(velto_value* owned) {
    return String(ValuePtr(owned));
}

// ---- Array ----

Array::Array() : value_(api().value_new_array()) {}

Array::Array(const Array& other) : value_(detail::copy_value(other.value())) {}

Array& Array::operator=(const Array& other) {
    if (this != &other) {
        value_ = detail::copy_value(other.value());
    }
    return *this;
}

void Array::push_back(const Variant& element) {
    api().array_push_back(value_.get(), element.value());
}

void Array::push_back(const String& element) {
    api().array_push_back(value_.get(), element.value());
}

void Array::push_back(const Array& element) {
    api().array_push_back(value_.get(), element.value());
}

void Array::push_back(const Dictionary& element) {
    api().array_push_back(value_.get(), element.value());
}

int64_t Array::size() const noexcept {
    return api().array_size(value_.get());
}

// The view keeps a raw pointer to the host array, so it must not outlive this Array's current
// value; assigning to the Array replaces that value. The index goes to the host unchecked.
Array::Element Array::operator[](int index) {
    return Element(value_.get(), index);
}

Variant Array::operator[](int index) const {
    return Variant::adopt(api().array_get(value_.get(), index));
}

Array Array::adopt(velto_value* owned) {
    return Array(ValuePtr(owned));
}

Array::Element& Array::Element::operator=(const Variant& element) {
    api().array_set(array_, index_, element.value());
    return *this;
}

// Asks the host on every call, so it sees writes made after the view was created.
Variant Array::Element::get() const {
    return Variant::adopt(api().array_get(array_, index_));
}

Array::Element::operator Variant() const {
    return get();
}

// ---- Dictionary ----

Dictionary::Dictionary() : value_(api().value_new_dictionary()) {}

Dictionary::Dictionary(const Dictionary& other) : value_(detail::copy_value(other.value())) {}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    if (this != &other) {
        value_ = detail::copy_value(other.value());
    }
    return *this;
}

// The entry stores its own copy of the key, so a temporary key is fine, but the dictionary itself
// is held by raw pointer and must stay alive.
Dictionary::Entry Dictionary::operator[](const Variant& key) {
    return Entry(value_.get(), key);
}

Variant Dictionary::operator[](const Variant& key) const {
    return Variant::adopt(api().dictionary_get(value_.get(), key.value()));
}

Dictionary Dictionary::adopt(velto_value* owned) {
    return Dictionary(ValuePtr(owned));
}

Dictionary::Entry& Dictionary::Entry::operator=(const Variant& value) {
    api().dictionary_set(dictionary_, key_.value(), value.value());
    return *this;
}

Variant Dictionary::Entry::get() const {
    return Variant::adopt(api().dictionary_get(dictionary_, key_.value()));
}

Dictionary::Entry::operator Variant() const {
    return get();
}

// C++ applies at most one user-defined conversion implicitly, so an entry could not reach int64_t
// by way of Variant without this operator.
Dictionary::Entry::operator int64_t() const {
    return static_cast<int64_t>(get());
}

// ---- Variant ----

Variant::Variant() : value_(api().value_new_nil()) {}

Variant::Variant(bool value) : value_(api().value_new_bool(value ? 1 : 0)) {}

// Without this overload a plain int would be ambiguous between bool and int64_t.
Variant::Variant(int value) : value_(api().value_new_int(value)) {}

Variant::Variant(int64_t value) : value_(api().value_new_int(value)) {}

// Without this overload a C string would pick the bool constructor, because pointer to bool is a
// built-in conversion and ranks ahead of one through String.
Variant::Variant(const char* utf8) : value_(new_string(utf8 ? std::string_view(utf8) : "")) {}

Variant::Variant(const String& value) : value_(detail::copy_value(value.value())) {}

Variant::Variant(const Array& value) : value_(detail::copy_value(value.value())) {}

Variant::Variant(const Dictionary& value) : value_(detail::copy_value(value.value())) {}

// release() copies a borrowed string first, so a Variant never ends up holding a borrow.
Variant::Variant(String&& value) noexcept : value_(value.release()) {}

Variant::Variant(Array&& value) noexcept : value_(value.release()) {}

Variant::Variant(Dictionary&& value) noexcept : value_(value.release()) {}

Variant::Variant(const Variant& other) : value_(detail::copy_value(other.value())) {}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        value_ = detail::copy_value(other.value());
    }
    return *this;
}

Variant::Type Variant::get_type() const noexcept {
    // A plain cast, so the order of the enumerators in Type must match the host's type numbers.
    return static_cast<Type>(api().value_type(value_.get()));
}

Variant::operator bool() const noexcept {
    return api().value_as_bool(value_.get()) != 0;
}

Variant::operator int64_t() const noexcept {
    return api().value_as_int(value_.get());
}

Variant::operator String() const {
    return String::adopt(api().value_as_string(value_.get()));
}

// Other types give a new empty array rather than a converted one. The result is a separate copy,
// so changing it leaves this Variant as it was.
Variant::operator Array() const {
    return get_type() == ARRAY ? Array::adopt(detail::copy_value(value()).release()) : Array();
}

Variant::operator Dictionary() const {
    return get_type() == DICTIONARY ? Dictionary::adopt(detail::copy_value(value()).release())
                                    : Dictionary();
}

Variant Variant::adopt(velto_value* owned) {
    return Variant(ValuePtr(owned));
}

} // namespace velto
