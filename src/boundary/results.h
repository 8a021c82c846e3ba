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

// A result object the interpreter failed to build is an internal fault.
inline PyObject* built(PyObject* obj) {
    if (obj == nullptr) throw InternalFault{"Python API call failed"};
    return obj;
}

}  // namespace tovi::py
