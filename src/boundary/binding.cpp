// The shared argument binder and its messages.
#include "boundary/binding.h"

#include <algorithm>
#include <string>

#include "boundary/py_ref.h"

namespace tovi::py {

namespace {

// Positional capacity is the smaller of positional and count; when every one of those is required
// the message gives one number, otherwise a range, e.g. required 1, positional 3 and 4 given reads
// "takes from 1 to 3 positional arguments but 4 were given".
void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    const size_t positional = std::min(sig.positional, sig.count);
    if (sig.required >= positional) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.function,
                     positional, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     sig.function, sig.required, positional, given, verb);
    }
}

// Fills the slot named `name` with `value`; false with the error set when
// the name is unknown or the slot is taken.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** slots) {
    // Names are compared one by one as ASCII, in parameter order, so the first parameter with that
    // name gets the value.
    for (size_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
            // A slot already set by a positional argument or by an earlier keyword means the call
            // gives the same parameter twice.
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                             sig.names[i]);
                return false;
            }
            slots[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.function, name);
    return false;
}

bool check_required(const Signature& sig, PyObject** slots) {
    std::string missing;
    size_t count = 0;
    // Only the first `required` slots are checked, since required parameters come first; absent
    // optional ones stay nullptr.
    for (size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) ++count;
    }
    if (count == 0) return true;
    // A second pass lists the missing names as Python does: two are joined with " and ", while
    // three or more read 'a', 'b', and 'c'.
    size_t listed = 0;
    for (size_t i = 0; i < sig.required; ++i) {
        if (slots[i] != nullptr) continue;
        if (listed > 0) {
            if (count == 2) {
                missing += " and ";
            } else {
                missing += listed + 1 == count ? ", and " : ", ";
            }
        }
        missing += '\'';
        missing += sig.names[i];
        missing += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.function, count,
                 count == 1 ? "argument" : "arguments", missing.c_str());
    return false;
}

}  // namespace

bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
    // Checked before any slot is written, so positional arguments never reach keyword-only slots
    // or run past count.
    if (static_cast<size_t>(nargs) > std::min(sig.positional, sig.count)) {
        raise_too_many_positional(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In the fastcall convention the keyword values follow the positional ones in args, in
            // the order of kwnames.
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
        }
    }
    return check_required(sig, slots);
}

bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<size_t>(nargs) > std::min(sig.positional, sig.count)) {
        raise_too_many_positional(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // A dict built from ** unpacking may carry keys that are not str, and place_keyword
            // compares names as str.
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            if (!place_keyword(sig, key, value, slots)) return false;
        }
    }
    return check_required(sig, slots);
}

}  // namespace tovi::py
