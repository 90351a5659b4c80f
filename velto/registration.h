// Script classes and their methods, made known to the host by name.
#pragma once

#include "host_api.h"
#include "output.h"
#include "value_types.h"

#include <cstdio>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

// Declares a script class to the host under its C++ name.
#define VELTO_CLASS(Name, Base)                                                                    \
public:                                                                                            \
    static const char* ___get_type_name() {                                                        \
        return #Name;                                                                              \
    }                                                                                              \
    static const char* ___get_base_type_name() {                                                   \
        return Base::___get_type_name();                                                           \
    }                                                                                              \
                                                                                                   \
private:

namespace velto {

// The handle the host gave velto_plugin_nativescript_init.
void* library_handle() noexcept;
void set_library_handle(void* handle) noexcept;

namespace detail {

// What must hold before a method of T runs, asked with the method's name; it
// reports its own refusal.
template <class T> using Precondition = bool (T::*)(const char* method);

// Stored in host memory and freed by the host with velto_free, so it must be
// trivially destructible. `name` points to a literal of the loaded library.
template <class T, class R, class... Args> struct MethodRecord {
    R (T::*method)(Args...);
    const char* name;
    Precondition<T> precondition; // nullptr: none
};

// How an argument of each declared type is read from the host's value.
// String and int64_t take any value, through the host's total conversions.
// bool takes only what is a boolean beyond doubt: true, false, 1, 0, "true"
// and "false". Anything else refuses the call, since a flag read wrongly does
// harm: the string "false" would convert to true and force a push.
template <class P> struct Argument;
template <> struct Argument<String> {
    static constexpr const char* expected = "a string";
    static bool accepts(const velto_value*) noexcept { return true; }
    // A string is read in place: the host keeps the argument for the call.
    static String read(const velto_value* value) {
        if (api().value_type(value) == VELTO_TYPE_STRING) {
            return String::borrow(value);
        }
        return String::adopt(api().value_as_string(value));
    }
};
template <> struct Argument<int64_t> {
    static constexpr const char* expected = "an integer";
    static bool accepts(const velto_value*) noexcept { return true; }
    static int64_t read(const velto_value* value) { return api().value_as_int(value); }
};
template <> struct Argument<bool> {
    static constexpr const char* expected = "true or false (or 1, 0, \"true\", \"false\")";
    static bool accepts(const velto_value* value) noexcept;
    static bool read(const velto_value* value) noexcept;
};

// The index of the first argument its declared type does not accept, or -1.
template <class... P, std::size_t... I>
int first_refused_argument(const velto_value* const* args, std::index_sequence<I...>) noexcept {
    (void)args; // unused by methods without parameters
    int refused = -1;
    ((refused < 0 && !Argument<P>::accepts(args[I]) ? (void)(refused = static_cast<int>(I))
                                                    : (void)0),
     ...);
    return refused;
}

void report_failed_call(const char* class_name, const char* method, const char* what) noexcept;
void report_missing_arguments(const char* class_name, const char* method, int declared,
                              int given) noexcept;
void report_refused_argument(const char* class_name, const char* method, int index,
                             const char* expected, const velto_value* given) noexcept;

// What a method of result R gives when it does not run: nil for none, else
// R's empty value (empty Array, empty String, false).
template <class R> velto_value* empty_result() {
    if constexpr (std::is_void_v<R>) {
        return api().value_new_nil();
    } else {
        return Variant(R()).release();
    }
}

template <class T, class R, class... Args, std::size_t... I>
R invoke_method(T* object, R (T::*method)(Args...), const velto_value* const* args,
                std::index_sequence<I...>) {
    (void)args; // unused by methods without parameters
    return (object->*method)(Argument<std::decay_t<Args>>::read(args[I])...);
}

// One instantiation per distinct signature; the member function comes from
// the record, so all methods of one signature share it.
template <class T, class R, class... Args>
velto_value* method_wrapper(velto_object*, void* method_data, void* instance, int arg_count,
                            const velto_value* const* args) noexcept {
    const auto* record = static_cast<const MethodRecord<T, R, Args...>*>(method_data);
    constexpr int declared = static_cast<int>(sizeof...(Args));
    if (arg_count < declared) {
        report_missing_arguments(T::___get_type_name(), record->name, declared, arg_count);
        return api().value_new_nil();
    }
    const int refused =
        first_refused_argument<std::decay_t<Args>...>(args, std::index_sequence_for<Args...>{});
    if (refused >= 0) {
        constexpr const char* expected[] = {Argument<std::decay_t<Args>>::expected..., nullptr};
        report_refused_argument(T::___get_type_name(), record->name, refused, expected[refused],
                                args[refused]);
        return api().value_new_nil();
    }
    try {
        T* object = static_cast<T*>(instance);
        if (record->precondition != nullptr && !(object->*record->precondition)(record->name)) {
            return empty_result<R>();
        }
        if constexpr (std::is_void_v<R>) {
            invoke_method(object, record->method, args, std::index_sequence_for<Args...>{});
            return api().value_new_nil();
        } else {
            return Variant(invoke_method(object, record->method, args,
                                         std::index_sequence_for<Args...>{}))
                .release();
        }
    } catch (const std::exception& failure) {
        report_failed_call(T::___get_type_name(), record->name, failure.what());
    } catch (...) {
        report_failed_call(T::___get_type_name(), record->name, "unknown exception");
    }
    return api().value_new_nil();
}

template <class T> void* create_instance(velto_object* owner, void*) noexcept {
    try {
        T* instance = new T();
        instance->_owner = owner;
        instance->_init();
        return instance;
    } catch (...) {
        return nullptr;
    }
}

template <class T> void destroy_instance(velto_object*, void*, void* instance) noexcept {
    delete static_cast<T*>(instance);
}

} // namespace detail

// Makes `method` callable by `name`. With a `precondition`, the method runs
// only when the precondition holds; otherwise the call gives the method's
// empty result. Declared here, once per method, so no body repeats the check.
template <class T, class R, class... Args>
void register_method(const char* name, R (T::*method)(Args...), velto_method_rpc_mode rpc_mode,
                     detail::Precondition<T> precondition) {
    using Record = detail::MethodRecord<T, R, Args...>;
    static_assert(std::is_trivially_destructible_v<Record>);
    void* memory = velto_alloc(sizeof(Record));
    if (memory == nullptr) {
        return;
    }
    auto* record = new (memory) Record{method, name, precondition};
    velto_instance_method entry{&detail::method_wrapper<T, R, Args...>, record, &velto_free};
    api().register_method(library_handle(), T::___get_type_name(), name,
                          velto_method_attributes{rpc_mode}, entry);
}

template <class T, class R, class... Args>
void register_method(const char* name, R (T::*method)(Args...), velto_method_rpc_mode rpc_mode) {
    register_method(name, method, rpc_mode, detail::Precondition<T>(nullptr));
}

// Registers T, whose static _register_methods then makes its methods known.
template <class T> void register_class() {
    api().register_class(library_handle(), T::___get_type_name(), T::___get_base_type_name(),
                         &detail::create_instance<T>, &detail::destroy_instance<T>, nullptr);
    T::_register_methods();
}

} // namespace velto
