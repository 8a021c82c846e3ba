// Argument binding: one constant parameter table per entry drives one shared
// routine that fills an array of argument slots (borrowed references) or
// raises the binding TypeError.
#pragma once

#include <array>
#include <cstddef>

#include "boundary/python.h"

namespace tovi::py {

// The first `positional` parameters are positional-or-keyword, the rest
// keyword-only; the first `required` are required.
struct Signature {
    const char* function;        // "SemanticVectorIndex.insert_vector()"
    const char* const* names;    // parameter names, in order
    size_t count;
    size_t required;
    size_t positional;
};

template <size_t N>
struct Params {
    const char* function;
    std::array<const char*, N> names;
    size_t required = N;
    size_t positional = N;

    Signature signature() const { return Signature{function, names.data(), N, required, positional}; }
};

template <size_t N>
using ArgSlots = std::array<PyObject*, N>;

// METH_FASTCALL | METH_KEYWORDS arguments. Slots are borrowed; an absent
// optional parameter leaves nullptr.
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);

// tp_new style arguments: a tuple and an optional dict.
bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

template <size_t N>
bool bind(const Params<N>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          ArgSlots<N>& slots) {
    slots.fill(nullptr);
    return bind_fastcall(params.signature(), args, nargs, kwnames, slots.data());
}

template <size_t N>
bool bind(const Params<N>& params, PyObject* args, PyObject* kwargs, ArgSlots<N>& slots) {
    slots.fill(nullptr);
    return bind_tuple_dict(params.signature(), args, kwargs, slots.data());
}

}  // namespace tovi::py

namespace tovi::py {

// A METH_FASTCALL | METH_KEYWORDS handler as the method table stores it.
using FastcallHandler = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastcallHandler handler) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(handler));
}

// Method table entries. `doc` is the whole stored text: signature header and body.
inline PyMethodDef fastcall_method(const char* name, FastcallHandler handler, const char* doc, int flags = 0) {
    return PyMethodDef{name, fastcall(handler), METH_FASTCALL | METH_KEYWORDS | flags, doc};
}
inline PyMethodDef noargs_method(const char* name, PyCFunction handler, const char* doc) {
    return PyMethodDef{name, handler, METH_NOARGS, doc};
}

}  // namespace tovi::py
