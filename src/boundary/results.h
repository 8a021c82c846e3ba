// Result conversion: native values to new Python objects.
#pragma once

#include <cstdint>
#include <string_view>

#include "boundary/errors.h"
#include "boundary/python.h"

namespace tovi::py {

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* to_python(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_python(int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_python(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
inline PyObject* to_python(std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
}

}  // namespace tovi::py

namespace tovi::py {

// A Python call that failed while building a result. Out of memory, it is
// the MemoryError every other allocation raises (the call's own error is
// replaced by one naming `what`); anything else is an internal fault.
[[noreturn]] inline void throw_build_failure(const char* what = "the result") {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw AllocationFailure(what);
    }
    throw InternalFault{"Python API call failed"};
}

// `obj`, a new object the interpreter built, or the failure above.
inline PyObject* built(PyObject* obj, const char* what = "the result") {
    if (obj == nullptr) throw_build_failure(what);
    return obj;
}

}  // namespace tovi::py
