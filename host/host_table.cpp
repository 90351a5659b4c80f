// The functions the host hands every plug-in. None may throw into the
// plug-in: each catches and degrades to a nil value or a no-op.
#include "host_state.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace velto_host {
namespace {

// Not owned, and null while no session is set. Only the print functions go through it, by way of
// record(); registrations and pop-ups find their session through an argument.
PluginHost::State* current = nullptr;

// Values cross to the plug-in one at a time, each in a block of its own that
// lives for a moment (a line's text on its way into a dictionary, say). The
// blocks given back are kept for the next values instead of going back to
// the allocator; they are ordinary blocks, so `delete` still releases one.
using ValueBlocks = detail::BlockPool<sizeof(velto_value)>;

// Hands the value over in a block that the plug-in must give back with value_destroy. A null
// result means that no block could be had.
velto_value* wrap(Value value) noexcept {
    try {
        return new (ValueBlocks::take()) velto_value{std::move(value)};
    } catch (...) {
        return nullptr;
    }
}

// A borrowed value read as the host's own; a null pointer reads as nil.
const Value& view(const velto_value* value) noexcept {
    // Static, so that the reference stays valid after the call. Because of it a null argument and
    // a nil value behave alike in the functions that read through view().
    static const Value nil;
    return value != nullptr ? value->value : nil;
}

// A string is taken as it is, a value of another type in its text form. Copying may throw, so
// callers run this inside a try or guarded().
std::string text_of(const velto_value* value) {
    const Value& v = view(value);
    return v.type() == Value::Type::String ? v.string() : v.as_string();
}

// The fallback has the body's own return type. That is why bodies with nothing to return give 0,
// and why a null fallback is cast to velto_value*.
template <class F> auto guarded(F&& body, decltype(body()) fallback) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

void record(OutputLine::Kind kind, const velto_value* text, const char* function, const char* file,
            int line) noexcept {
    // Without a session there is nowhere to put the line, so it is dropped.
    if (current == nullptr) {
        return;
    }
    // Building the entry allocates; if that fails, the message is lost rather than an exception
    // passed into the plug-in.
    try {
        OutputLine entry;
        entry.kind = kind;
        entry.text = text_of(text);
        // The plug-in may leave out the function and the file; a std::string must not be made from
        // a null pointer.
        entry.function = function ? function : "";
        entry.file = file ? file : "";
        entry.line = line;
        current->add_output(std::move(entry));
    } catch (...) {
    }
}

// A builder's dictionary: its keys, made once and shared by every dictionary
// of the builder, each with its value moved in. The plug-in's borrowed values
// are shared, not copied: a line's text stays the one string it was made as.
// The few entries lie in the dictionary's own block.
template <size_t N>
velto_value* builder(velto_object* object, const Value (&keys)[N], Value (&&values)[N]) {
    (void)object; // the keys are the same for every object
    // Keys and values pair up by position. Both arrays share the size N, so a builder with a value
    // too few or too many does not compile.
    return wrap(Value::dictionary_of(keys, std::move(values)));
}

// The dictionary with `key` set to the list. Both are shared with the
// plug-in's values, not copied; only the few entries of the dictionary are.
velto_value* with_entry(const velto_value* dictionary, const char* key,
                        const velto_value* list) noexcept {
    try {
        // The change is made to the host's own copy and returned as a new value, so the plug-in
        // has to go on with the result, not with the dictionary it passed in.
        Value result = view(dictionary);
        // A null pointer or a value of another type starts an empty dictionary, so the list is
        // still kept under its key.
        if (result.type() != Value::Type::Dictionary) {
            result = Value(Dictionary{});
        }
        result.set(Value(key), view(list));
        return wrap(std::move(result));
    } catch (...) {
        return nullptr;
    }
}

// malloc may return null for a size of 0, which the plug-in could not tell from a failure; so at
// least one byte is asked for.
void* host_alloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
// Memory from host_alloc has to come back here, to the same allocator. As with free, null is
// allowed.
void host_free(void* ptr) {
    std::free(ptr);
}

velto_value* value_new_nil() {
    return wrap(Value());
}
// Any number but 0 counts as true.
velto_value* value_new_bool(int value) {
    return wrap(Value(value != 0));
}
velto_value* value_new_int(int64_t value) {
    return wrap(Value(value));
}
// The Value is made before wrap's own try is entered, so an exception from making it needs
// guarded(). Null bytes give an empty string, whatever the length.
velto_value* value_new_string(const char* bytes, size_t length) {
    return guarded([&] { return wrap(bytes ? Value(bytes, length) : Value(std::string())); },
                   static_cast<velto_value*>(nullptr));
}
velto_value* value_new_array() {
    return wrap(Value(Array{}));
}
velto_value* value_new_dictionary() {
    return wrap(Value(Dictionary{}));
}
// Copying a null pointer gives a nil value, so a null result still means failure.
velto_value* value_copy(const velto_value* value) {
    return guarded([&] { return wrap(view(value)); }, static_cast<velto_value*>(nullptr));
}
// The destructor is called by hand because the block goes to the pool, not to the allocator. The
// next wrap() may reuse it, so the pointer is dead after this call.
void value_destroy(velto_value* value) {
    if (value != nullptr) {
        value->~velto_value();
        ValueBlocks::give(value);
    }
}
velto_value_type value_type(const velto_value* value) {
    // A plain cast: the enumerators of Value::Type must keep the same numbers as velto_value_type.
    return static_cast<velto_value_type>(view(value).type());
}
int value_as_bool(const velto_value* value) {
    return view(value).as_bool() ? 1 : 0;
}
int64_t value_as_int(const velto_value* value) {
    return view(value).as_int();
}
// The result is a new value in a block of its own, to be destroyed separately, even when the
// argument was a string already.
velto_value* value_as_string(const velto_value* value) {
    return guarded([&] { return wrap(Value(text_of(value))); }, static_cast<velto_value*>(nullptr));
}
// Lends the bytes instead of copying them: the plug-in must not free them, nor use them after the
// value is changed or destroyed. `length` may be null.
const char* string_bytes(const velto_value* value, size_t* length) {
    const Value& v = view(value);
    // The length is set to 0 here as well, so that a caller reading it finds no leftover number.
    if (v.type() != Value::Type::String) {
        if (length) {
            *length = 0;
        }
        return nullptr;
    }
    if (length) {
        *length = v.string().size();
    }
    return v.string().data();
}

int64_t array_size(const velto_value* array) {
    const Value& v = view(array);
    // A value that is no array has size 0, so a loop over it ends at once.
    return v.type() == Value::Type::Array ? static_cast<int64_t>(v.array().size()) : 0;
}
velto_value* array_get(const velto_value* array, int64_t index) {
    return guarded(
        [&] {
            const Value& v = view(array);
            // An index out of range gives a nil value, which the plug-in must destroy like any
            // other; null is left to mean failure. Testing for a negative index first keeps -1
            // from becoming a huge size_t.
            if (v.type() != Value::Type::Array || index < 0 ||
                index >= static_cast<int64_t>(v.array().size())) {
                return wrap(Value());
            }
            return wrap(v.array()[static_cast<size_t>(index)]);
        },
        static_cast<velto_value*>(nullptr));
}
void array_set(velto_value* array, int64_t index, const velto_value* element) {
    // Sets existing elements only: with 3 elements, index 3 is ignored and the array does not
    // grow. array_push_back is the way to add one.
    if (array == nullptr || array->value.type() != Value::Type::Array || index < 0 ||
        index >= static_cast<int64_t>(array->value.array().size())) {
        return;
    }
    guarded(
        [&] {
            array->value.array()[static_cast<size_t>(index)] = view(element);
            return 0;
        },
        0);
}
void array_push_back(velto_value* array, const velto_value* element) {
    if (array == nullptr || array->value.type() != Value::Type::Array) {
        return;
    }
    // Growing the array may throw; the element is then simply not added.
    guarded(
        [&] {
            array->value.array().push_back(view(element));
            return 0;
        },
        0);
}

velto_value* dictionary_get(const velto_value* dictionary, const velto_value* key) {
    return guarded([&] { return wrap(view(dictionary).get(view(key))); },
                   static_cast<velto_value*>(nullptr));
}
void dictionary_set(velto_value* dictionary, const velto_value* key, const velto_value* value) {
    // A null dictionary makes this a no-op, whereas a null key or value is taken as nil.
    if (dictionary == nullptr) {
        return;
    }
    guarded(
        [&] {
            dictionary->value.set(view(key), view(value));
            return 0;
        },
        0);
}

void print(const velto_value* text) {
    // A print carries no place in the source; record() turns the null names into empty ones.
    record(OutputLine::Kind::Print, text, nullptr, nullptr, 0);
}
void print_warning(const velto_value* text, const char* function, const char* file, int line) {
    record(OutputLine::Kind::Warning, text, function, file, line);
}
void print_error(const velto_value* text, const char* function, const char* file, int line) {
    record(OutputLine::Kind::Error, text, function, file, line);
}

void register_class(void* library, const char* name, const char* base, velto_create_fn create,
                    velto_destroy_fn destroy, void* class_data) {
    // The opaque library pointer is the session's State, so a class lands in the session that is
    // loading the plug-in, whatever `current` is.
    auto* state = static_cast<PluginHost::State*>(library);
    if (state == nullptr || name == nullptr) {
        return;
    }
    guarded(
        [&] {
            RegisteredClass entry;
            entry.name = name;
            entry.base = base ? base : "";
            entry.create = create;
            entry.destroy = destroy;
            entry.class_data = class_data;
            // Adding a class may move the earlier ones in memory, so a pointer into the list, such
            // as State::vcs_class, holds only as long as no further class is registered.
            state->classes.push_back(std::move(entry));
            return 0;
        },
        0);
}

void register_method(void* library, const char* class_name, const char* method_name,
                     velto_method_attributes, velto_instance_method method) {
    auto* state = static_cast<PluginHost::State*>(library);
    RegisteredClass* owner = nullptr;
    if (state != nullptr && class_name != nullptr && method_name != nullptr) {
        // The class must have been registered before its methods. The search runs to the end, so
        // of two classes with one name the later gets the method.
        for (RegisteredClass& entry : state->classes) {
            if (entry.name == class_name) {
                owner = &entry;
            }
        }
    }
    // False when there is no such class or when storing the method threw; in both cases nothing in
    // the list refers to method_data.
    const bool kept =
        owner != nullptr && guarded(
                                [&] {
                                    owner->methods.push_back(RegisteredMethod{method_name, method});
                                    return true;
                                },
                                false);
    if (!kept && method.free_func != nullptr) {
        method.free_func(method.method_data); // the record is ours to release either way
    }
}

void vcs_popup_error(velto_object* object, const velto_value* text) {
    // The object carries its session, so the pop-up reaches that one without a look at `current`.
    if (object == nullptr || object->host == nullptr) {
        return;
    }
    guarded(
        [&] {
            object->host->add_popup(text_of(text));
            return 0;
        },
        0);
}

velto_value* vcs_create_status_file(velto_object* object, const velto_value* path,
                                    int64_t change_type, int64_t area) {
    return guarded(
        [&] {
            // The keys are made on the first call, inside guarded() because that may throw; a
            // failed attempt is repeated on the next call. The other builders do the same.
            static const Value keys[] = {Value::lasting("path"), Value::lasting("change_type"),
                                         Value::lasting("area")};
            return builder(object, keys, {view(path), Value(change_type), Value(area)});
        },
        static_cast<velto_value*>(nullptr));
}

velto_value* vcs_create_diff_file(velto_object* object, const velto_value* new_path,
                                  const velto_value* old_path) {
    return guarded(
        [&] {
            static const Value keys[] = {Value::lasting("new_path"), Value::lasting("old_path")};
            // The new path comes first, in the parameters as in the keys; swapping one without the
            // other would exchange the two names.
            return builder(object, keys, {view(new_path), view(old_path)});
        },
        static_cast<velto_value*>(nullptr));
}

velto_value* vcs_create_diff_hunk(velto_object* object, int64_t old_start, int64_t new_start,
                                  int64_t old_lines, int64_t new_lines) {
    return guarded(
        [&] {
            // Both starts come first, then both counts. print_diff asks for its fields by name, so
            // its own order may differ. The lines are added later, by
            // vcs_add_line_diffs_into_diff_hunk.
            static const Value keys[] = {Value::lasting("old_start"), Value::lasting("new_start"),
                                         Value::lasting("old_lines"), Value::lasting("new_lines")};
            return builder(
                object, keys,
                {Value(old_start), Value(new_start), Value(old_lines), Value(new_lines)});
        },
        static_cast<velto_value*>(nullptr));
}

velto_value* vcs_create_diff_line(velto_object* object, int64_t new_line, int64_t old_line,
                                  const velto_value* content, const velto_value* status) {
    return guarded(
        [&] {
            static const Value keys[] = {Value::lasting("new_line"), Value::lasting("old_line"),
                                         Value::lasting("content"), Value::lasting("status")};
            // The numbers are made into values here, while content and status come through view(),
            // so a null one is stored as nil.
            return builder(object, keys,
                           {Value(new_line), Value(old_line), view(content), view(status)});
        },
        static_cast<velto_value*>(nullptr));
}

velto_value* vcs_create_commit(velto_object* object, const velto_value* message,
                               const velto_value* author, const velto_value* id,
                               const velto_value* date) {
    return guarded(
        [&] {
            static const Value keys[] = {Value::lasting("message"), Value::lasting("author"),
                                         Value::lasting("id"), Value::lasting("date")};
            // Four pointers of one type follow each other here, so the compiler would not notice
            // two of them swapped; their order has to match the keys.
            return builder(object, keys, {view(message), view(author), view(id), view(date)});
        },
        static_cast<velto_value*>(nullptr));
}

velto_value* vcs_add_line_diffs_into_diff_hunk(velto_object*, const velto_value* hunk,
                                               const velto_value* lines) {
    // print_diff looks for the lines under this key; under another one it would print the hunk's
    // header alone.
    return with_entry(hunk, "lines", lines);
}

velto_value* vcs_add_diff_hunks_into_diff_file(velto_object*, const velto_value* file,
                                               const velto_value* hunks) {
    // Without this key print_diff takes the file for one that has no text to show.
    return with_entry(file, "hunks", hunks);
}

// Filled by position, so the order must be that of the members of velto_host_api. Neighbors with
// the same signature, such as print_warning and print_error, could be swapped without an error
// from the compiler.
const velto_host_api table = {
    VELTO_ABI_VERSION,
    host_alloc,
    host_free,
    value_new_nil,
    value_new_bool,
    value_new_int,
    value_new_string,
    value_new_array,
    value_new_dictionary,
    value_copy,
    value_destroy,
    value_type,
    value_as_bool,
    value_as_int,
    value_as_string,
    string_bytes,
    array_size,
    array_get,
    array_set,
    array_push_back,
    dictionary_get,
    dictionary_set,
    print,
    print_warning,
    print_error,
    register_class,
    register_method,
    vcs_popup_error,
    vcs_create_status_file,
    vcs_create_diff_file,
    vcs_create_diff_hunk,
    vcs_create_diff_line,
    vcs_create_commit,
    vcs_add_line_diffs_into_diff_hunk,
    vcs_add_diff_hunks_into_diff_file,
    file_new,
    file_free,
    file_exists,
    file_open,
    file_store_string,
    file_close,
};

} // namespace

PluginHost::State* active_state() noexcept {
    return current;
}
// Overwrites the earlier session without keeping it, so a caller that wants it back must read
// active_state() first. Null makes record() drop its lines.
void set_active_state(PluginHost::State* state) noexcept {
    current = state;
}
// One constant table serves every plug-in and lasts as long as the program, so its address may be
// kept.
const velto_host_api& host_table() noexcept {
    return table;
}

} // namespace velto_host
