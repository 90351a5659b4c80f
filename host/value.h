// The host's own values: what a velto_value is, seen from the editor's side.
#pragma once

#include <velto/velto_abi.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant> // std::bad_variant_access
#include <vector>

namespace velto_host {

class Value;
using Array = std::vector<Value>;
struct DictionaryEntry;
class Dictionary;

namespace detail {

// Blocks of one size that values give back are kept for the next values,
// up to a bound, instead of going back to the allocator: a result of
// thousands of values is built and dropped on every refresh. The bound (32
// MB of each size) holds a history of 200,000 commits or a status list of
// 200,000 files, so that a refresh of one takes its blocks from the last
// one's; past the bound, blocks go back to malloc and come again one by
// one (with 8 MB, half the blocks of a history of 100,000 commits did, on
// every refresh). What is kept is at most what the last result held, which
// the editor held until it was replaced. Each thread
// keeps its own; a block may be given back on another thread than it was
// taken on. Under AddressSanitizer every block goes back, so that a use
// after release is still caught.
template <size_t Size> class BlockPool {
public:
    static void* take() {
        if (free_ == nullptr) {
            return ::operator new(Size);
        }
        Free* block = free_;
        free_ = block->next;
        --count_;
        return block;
    }
    static void give(void* block) noexcept {
#ifndef __SANITIZE_ADDRESS__
        if (count_ < bound) {
            free_ = new (block) Free{free_};
            ++count_;
            return;
        }
#endif
        ::operator delete(block);
    }

private:
    static_assert(Size >= sizeof(void*));
    struct Free {
        Free* next;
    };
    static constexpr size_t bound = (size_t(32) << 20) / Size;
    // Plain data: a thread's pool is never destroyed, so a value released
    // late in the program's exit still has one.
    static inline thread_local Free* free_ = nullptr;
    static inline thread_local size_t count_ = 0;
};

// The block of a string, array or dictionary, shared by the values that copy
// it, with its count of holders. Values belong to one thread at a time (the
// editor's main thread), so the count is a plain number.
struct Counted {
    uint32_t holders = 1;
};
template <class T> struct Shared : Counted {
    template <class... A> explicit Shared(A&&... args) : data(std::forward<A>(args)...) {}
    static void* operator new(size_t) { return BlockPool<sizeof(Shared)>::take(); }
    static void operator delete(void* block) noexcept { BlockPool<sizeof(Shared)>::give(block); }
    T data;
};

} // namespace detail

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

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool value) noexcept : type_(Type::Bool) { bits_.boolean = value; }
    Value(int value) noexcept : Value(static_cast<int64_t>(value)) {}
    Value(int64_t value) noexcept : type_(Type::Int) { bits_.integer = value; }
    Value(double value) noexcept : type_(Type::Real) { bits_.real = value; }
    Value(const char* text) : Value(std::string(text)) {}
    Value(std::string text) : Value(Type::String, new Shared<std::string>(std::move(text))) {}
    // The bytes copied once, straight into the value's block.
    Value(const char* bytes, size_t length)
        : Value(Type::String, new Shared<std::string>(bytes, length)) {}
    inline Value(Array array);
    inline Value(Dictionary dictionary);
    // A text kept until the program ends (a builder's key): its copies share
    // it without counting, and a change to one gives it a block of its own.
    static Value lasting(const char* text) {
        Value result(text);
        result.counted_ = false;
        ++result.bits_.shared->holders; // never the only holder, never released
        return result;
    }
    // A dictionary of these keys in order, each with its value moved in,
    // made in place: a builder's dictionary.
    template <size_t N>
    static inline Value dictionary_of(const Value (&keys)[N], Value (&&values)[N]);

    // Copies share strings, arrays and dictionaries; a move leaves nil.
    Value(const Value& other) noexcept
        : type_(other.type_), counted_(other.counted_), bits_(other.bits_) {
        if (counted_) {
            ++bits_.shared->holders;
        }
    }
    Value(Value&& other) noexcept
        : type_(other.type_), counted_(other.counted_), bits_(other.bits_) {
        other.type_ = Type::Nil;
        other.counted_ = false;
    }
    Value& operator=(const Value& other) noexcept {
        Value(other).swap(*this);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        Value(std::move(other)).swap(*this);
        return *this;
    }
    ~Value() {
        if (counted_ && --bits_.shared->holders == 0) {
            release();
        }
    }
    void swap(Value& other) noexcept {
        std::swap(type_, other.type_);
        std::swap(counted_, other.counted_);
        std::swap(bits_, other.bits_);
    }

    Type type() const noexcept { return type_; }
    bool is_nil() const noexcept { return type() == Type::Nil; }
    // Whether this is a text made with lasting(): its string stays where it
    // is until the program ends.
    bool is_lasting() const noexcept { return type_ == Type::String && !counted_; }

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

    // Direct access; the caller checks the type first (another type throws
    // std::bad_variant_access). Copies of a value share its strings, arrays
    // and dictionaries until one of them is changed: the writable accessors
    // give the value a copy of its own first.
    const std::string& string() const { return shared<std::string>(Type::String); }
    std::string& string() { return own<std::string>(Type::String); }
    const Array& array() const { return shared<Array>(Type::Array); }
    Array& array() { return own<Array>(Type::Array); }
    const Dictionary& dictionary() const { return shared<Dictionary>(Type::Dictionary); }
    Dictionary& dictionary() { return own<Dictionary>(Type::Dictionary); }
    bool boolean() const { return checked(Type::Bool).boolean; }
    int64_t integer() const { return checked(Type::Int).integer; }
    double real() const { return checked(Type::Real).real; }

    // A dictionary's value at `key`, or nil (also for other types).
    Value get(const Value& key) const;
    // The value at the text key `key`, where it lies, without a copy or a key
    // made for the search; null when there is none (also for other types).
    const Value* find(std::string_view key) const;
    Value get(const char* key) const { return get(Value(key)); }
    void set(const Value& key, Value value);

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    template <class T> using Shared = detail::Shared<T>;
    union Bits {
        bool boolean;
        int64_t integer;
        double real;
        detail::Counted* shared;
    };

    Value(Type type, detail::Counted* shared) noexcept : type_(type), counted_(true) {
        bits_.shared = shared;
    }
    const Bits& checked(Type type) const {
        if (type_ != type) {
            throw std::bad_variant_access();
        }
        return bits_;
    }
    template <class T> const T& shared(Type type) const {
        return static_cast<Shared<T>*>(checked(type).shared)->data;
    }
    template <class T> T& own(Type type) {
        auto* block = static_cast<Shared<T>*>(checked(type).shared);
        if (block->holders > 1) {
            Value(type, new Shared<T>(block->data)).swap(*this);
            block = static_cast<Shared<T>*>(bits_.shared);
        }
        return block->data;
    }
    // The last holder gives the block back.
    void release() noexcept;

    Type type_ = Type::Nil;
    // Whether this value is one of its block's holders: every string, array
    // and dictionary but a lasting text's.
    bool counted_ = false;
    Bits bits_{};
};

struct DictionaryEntry {
    Value key;
    Value value;
    bool operator==(const DictionaryEntry& other) const {
        return key == other.key && value == other.value;
    }
};

// A dictionary's entries, in insertion order, as the editor's dictionaries
// keep them. The few entries of a builder's dictionary (a diff line, a
// commit) lie in the dictionary itself, so the value's one block holds them.
class Dictionary {
public:
    using value_type = DictionaryEntry;
    using iterator = DictionaryEntry*;
    using const_iterator = const DictionaryEntry*;

    Dictionary() noexcept {} // the inline room stays unwritten until used
    Dictionary(std::initializer_list<DictionaryEntry> entries);
    Dictionary(const Dictionary& other);
    Dictionary(Dictionary&& other) noexcept {
        if (other.heap_ != nullptr) {
            heap_ = std::exchange(other.heap_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, inline_capacity);
            return;
        }
        for (DictionaryEntry& entry : other) {
            new (data() + size_) DictionaryEntry{std::move(entry)};
            ++size_;
        }
        other.clear();
    }
    Dictionary& operator=(const Dictionary& other);
    Dictionary& operator=(Dictionary&& other) noexcept;
    ~Dictionary() { clear(); }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    DictionaryEntry* begin() noexcept { return data(); }
    DictionaryEntry* end() noexcept { return data() + size_; }
    const DictionaryEntry* begin() const noexcept { return data(); }
    const DictionaryEntry* end() const noexcept { return data() + size_; }
    DictionaryEntry& operator[](size_t index) noexcept { return data()[index]; }
    const DictionaryEntry& operator[](size_t index) const noexcept { return data()[index]; }

    void reserve(size_t capacity) {
        if (capacity > capacity_) {
            grow(capacity);
        }
    }
    static constexpr size_t max_size() noexcept { return UINT32_MAX; }
    void push_back(DictionaryEntry entry) {
        emplace_back(std::move(entry.key), std::move(entry.value));
    }
    void emplace_back(Value key, Value value) {
        if (size_ == capacity_) {
            reserve(size_t(capacity_) * 2);
        }
        new (data() + size_) DictionaryEntry{std::move(key), std::move(value)};
        ++size_;
    }

    bool operator==(const Dictionary& other) const;
    bool operator!=(const Dictionary& other) const { return !(*this == other); }

private:
    friend class Value;
    static constexpr uint32_t inline_capacity = 4;

    DictionaryEntry* data() noexcept {
        return heap_ != nullptr ? heap_ : reinterpret_cast<DictionaryEntry*>(inline_);
    }
    const DictionaryEntry* data() const noexcept {
        return heap_ != nullptr ? heap_ : reinterpret_cast<const DictionaryEntry*>(inline_);
    }
    void grow(size_t capacity);
    void clear() noexcept {
        for (DictionaryEntry& entry : *this) {
            entry.~DictionaryEntry();
        }
        if (heap_ != nullptr) {
            ::operator delete(heap_);
            heap_ = nullptr;
        }
        size_ = 0;
        capacity_ = inline_capacity;
    }

    // Counts of 32 bits: a builder's dictionary is one block of 152 bytes
    // (a malloc chunk of 160, not 176), and a history holds one per commit.
    DictionaryEntry* heap_ = nullptr; // null while the entries fit inline_
    uint32_t size_ = 0;
    uint32_t capacity_ = inline_capacity;
    alignas(DictionaryEntry) unsigned char inline_[inline_capacity * sizeof(DictionaryEntry)];
};

static_assert(sizeof(detail::Shared<Dictionary>) <= 152,
              "a builder's dictionary in one small block");

inline Value::Value(Array array) : Value(Type::Array, new Shared<Array>(std::move(array))) {}
inline Value::Value(Dictionary dictionary)
    : Value(Type::Dictionary, new Shared<Dictionary>(std::move(dictionary))) {}

template <size_t N> Value Value::dictionary_of(const Value (&keys)[N], Value (&&values)[N]) {
    static_assert(N <= Dictionary::inline_capacity);
    auto* block = new Shared<Dictionary>();
    Dictionary& entries = block->data;
    for (size_t i = 0; i < N; ++i) {
        new (entries.data() + i) DictionaryEntry{keys[i], std::move(values[i])};
    }
    entries.size_ = uint32_t(N);
    return Value(Type::Dictionary, block);
}

// Builds a dictionary from key/value pairs, in order.
Value make_dictionary(std::initializer_list<std::pair<const char*, Value>> entries);

} // namespace velto_host
