// How failures become Python exceptions: error families, argument errors,
// conversion errors and the internal-fault exception. Every binding returns
// through guarded(), the single point where C++ meets the interpreter.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "boundary/python.h"
#include "support/allocation_failure.h"
#include "support/error.h"

namespace tovi::py {

// Raises `type` with `prefix` followed by the rendered error chain. Returns
// nullptr so bindings can `return raise_family(...)`.
PyObject* raise_family(PyObject* type, const char* prefix, const Error& error);

// Raises TypeError "'{}' object cannot be converted to '{}'" for `obj`.
void raise_conversion_error(PyObject* obj, const char* target);

// The argument rule for a failed conversion of parameter `name`: an exact
// TypeError is re-raised as "argument '{name}': {message}" keeping its
// cause; any other exception passes unchanged.
void rewrite_argument_error(const char* name);

// Raises the internal-fault exception (derived from BaseException) with
// `message` and writes a short report to standard error.
void raise_internal_fault(std::string_view message);

// Raises MemoryError "cannot allocate memory for {what}[ in {function}]";
// nullptr to return.
PyObject* raise_out_of_memory(const char* what, const char* function = nullptr);

// A broken invariant detected inside the boundary: thrown, caught by guarded().
struct InternalFault {
    std::string message;
};

// Runs a binding body; converts every exception the module throws into a
// Python exception. There is deliberately no catch-all: the one other thing
// that may unwind through here is the end of a thread that the interpreter
// stops (a daemon thread waking during shutdown), which must pass untouched.
template <class Body>
PyObject* guarded(Body&& body) {
    PyObject* result = nullptr;
    try {
        result = body();
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault.message);
        return nullptr;
    } catch (const AllocationFailure& e) {
        return raise_out_of_memory(e.what());
    } catch (const std::bad_alloc&) {
        return raise_out_of_memory("the call's working data");
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
        return nullptr;
    }
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return result;
}

}  // namespace tovi::py
