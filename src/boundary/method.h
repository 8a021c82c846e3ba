// The one skeleton of every entry: bind the arguments with the entry's
// parameter table, take the receiver, convert each argument by its rule (in
// order, the first failure ends the call), run the core call, and turn what
// it returns into the Python result or the operation's exception.
//
// The core call is a lambda whose parameters are the receiver's state (for a
// method) followed by the native arguments, one per parameter: their types
// choose the conversion rules. It returns
//   - nothing: the result is None;
//   - Status or Result<T>: None or T's Python value, or the failure raised
//     in the entry's error family;
//   - a native value: its Python value (results.h);
//   - a PyObject*: a result it built itself (nullptr with the error set).
//
// The core call runs with the interpreter lock held. One whose work can be
// long lets it go for that part only, through py::Released (released.h):
// everything that creates Python objects or sets a Python error (results,
// raise_family, PyErr_*) stays outside that part, and an exception thrown
// inside it (std::bad_alloc, AllocationFailure, InternalFault) takes the
// lock back as it unwinds, before finish() or guarded() turns it into a
// Python error.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/binding.h"
#include "boundary/class.h"
#include "boundary/convert.h"
#include "boundary/errors.h"
#include "boundary/results.h"
#include "support/allocation_failure.h"
#include "support/error.h"

namespace tovi::py {

// An operation's failures: the exception type and the message prefix.
struct Family {
    PyObject* const* type = nullptr;  // &PyExc_RuntimeError...
    const char* prefix = "";          // "插入失败: "
};

inline PyObject* raise_family(const Family& family, const Error& error) {
    return raise_family(*family.type, family.prefix, error);
}

// An entry of a class or the module: the parameter table, and for methods
// the receiver's class and access.
template <size_t N>
struct Entry {
    Params<N> params;
    ClassBinding* receiver = nullptr;  // nullptr: a constructor, static method or function
    Access access = Access::Shared;
    Family family{};
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// The native argument types of a core call, after `Skip` leading parameters.
template <class Call, size_t Skip>
struct CallArguments : CallArguments<decltype(&Call::operator()), Skip> {};
template <class C, class R, class... A, size_t Skip>
struct CallArguments<R (C::*)(A...) const, Skip> {
    using All = std::tuple<std::remove_cvref_t<A>...>;
    template <size_t... I>
    static std::tuple<std::tuple_element_t<Skip + I, All>...> drop(std::index_sequence<I...>);
    using Values = decltype(drop(std::make_index_sequence<sizeof...(A) - Skip>()));
};

// One argument by its rule; running out of memory names the argument.
template <size_t N, class T>
bool convert_argument(const Params<N>& params, size_t i, PyObject* obj, T& out) {
    try {
        return arg(params.names[i], obj, out);
    } catch (const std::bad_alloc&) {
        PyErr_Format(PyExc_MemoryError, "cannot allocate memory for argument '%s' in %s", params.names[i],
                     params.function);
        return false;
    }
}

template <size_t N, class Values, size_t... I>
bool convert_all(const Params<N>& params, PyObject* const* slots, Values& values, std::index_sequence<I...>) {
    return (convert_argument(params, I, slots[I], std::get<I>(values)) && ...);
}

}  // namespace detail

// What a core call returned, as the call's Python result.
template <class R>
PyObject* result(R&& value, const Family& family) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, PyObject*>) {
        return value;
    } else if constexpr (std::is_same_v<T, Status>) {
        return value ? none() : raise_family(family, value.error());
    } else if constexpr (detail::IsResult<T>::value) {
        return value ? result(std::move(value.value()), family) : raise_family(family, value.error());
    } else {
        return built(to_python(std::forward<R>(value)));
    }
}

// Calls `call` and turns what it returns into the Python result. Running out
// of memory names what the core could not allocate, or its working data.
template <size_t N, class Call, class... A>
PyObject* finish(const Entry<N>& entry, Call& call, A&... args) {
    try {
        if constexpr (std::is_void_v<decltype(call(args...))>) {
            call(args...);
            return none();
        } else {
            return result(call(args...), entry.family);
        }
    } catch (const AllocationFailure& e) {
        return raise_out_of_memory(e.what(), entry.params.function);
    } catch (const std::bad_alloc&) {
        return raise_out_of_memory("the working data", entry.params.function);
    }
}

// A thread's first C++ exception allocates its exception state, and failing
// that allocation aborts the process ("cannot allocate memory for
// thread-local data"). Entries that allocate touch that state first, so an
// allocation failing later is an ordinary MemoryError.
// (The call is declared pure: only a use of its value keeps it.)
inline void prepare_exception_state() {
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();
}

// The skeleton after binding: receiver, conversions in parameter order, then
// `invoke` with the receiver's state (State is void: none) and the native
// arguments. `slots` are the N bound arguments.
template <class Values, class State, size_t N, class Invoke>
PyObject* run_entry(const Entry<N>& entry, PyObject* self, PyObject* const* slots, Invoke&& invoke) {
    static_assert(std::tuple_size_v<Values> == N, "one native argument per parameter");
    if constexpr (std::is_void_v<State>) {
        Values values{};
        if (!detail::convert_all(entry.params, slots, values, std::make_index_sequence<N>())) return nullptr;
        return std::apply(invoke, values);
    } else {
        Receiver<State> receiver(self, *entry.receiver, entry.access);
        if (!receiver) return nullptr;
        Values values{};
        if (!detail::convert_all(entry.params, slots, values, std::make_index_sequence<N>())) return nullptr;
        return std::apply([&](auto&... converted) { return invoke(receiver.state(), converted...); }, values);
    }
}

template <class State, class Call>
using ValuesOf = typename detail::CallArguments<Call, std::is_void_v<State> ? 0 : 1>::Values;

// A METH_FASTCALL | METH_KEYWORDS entry. State is void for static methods
// and module functions.
template <class State, size_t N, class Call>
PyObject* call_fastcall(const Entry<N>& entry, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Call&& call) {
    return guarded([&]() -> PyObject* {
        prepare_exception_state();
        ArgSlots<N> slots;
        if (!bind(entry.params, args, nargs, kwnames, slots)) return nullptr;
        return run_entry<ValuesOf<State, Call>, State>(
            entry, self, slots.data(), [&](auto&... a) { return finish(entry, call, a...); });
    });
}

// A method without arguments (METH_NOARGS, getters, repr).
template <class State, class Call>
PyObject* call_noargs(const Entry<0>& entry, PyObject* self, Call&& call) {
    return guarded([&]() -> PyObject* {
        return run_entry<std::tuple<>, State>(entry, self, nullptr,
                                              [&](auto&... a) { return finish(entry, call, a...); });
    });
}

// A constructor: arguments as a tuple and a dict; the core call returns the
// new native state (or a Result of it), which moves into a new instance.
template <size_t N, class Call>
PyObject* call_constructor(const Entry<N>& entry, ClassBinding& cls, PyObject* args, PyObject* kwargs,
                           Call&& call) {
    return guarded([&]() -> PyObject* {
        prepare_exception_state();
        ArgSlots<N> slots;
        if (!bind(entry.params, args, kwargs, slots)) return nullptr;
        const auto construct = [&](auto&... a) -> PyObject* {
            auto state = call(a...);
            if constexpr (detail::IsResult<decltype(state)>::value) {
                if (!state) return raise_family(entry.family, state.error());
                return new_instance(cls, std::move(state.value()));
            } else {
                return new_instance(cls, std::move(state));
            }
        };
        return run_entry<ValuesOf<void, Call>, void>(
            entry, nullptr, slots.data(), [&](auto&... a) -> PyObject* { return finish(entry, construct, a...); });
    });
}

}  // namespace tovi::py
