// The one include of the interpreter's C API. Only files under boundary/,
// bindings/ and module.cpp include this.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovi::py {

// Whether the interpreter is shutting down (the query is public from 3.13 on).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace tovi::py
