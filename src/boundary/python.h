// The one include of the interpreter's C API. Only files under boundary/,
// bindings/ and module.cpp include this.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
