// Exception mapping at the boundary.
#include "boundary/errors.h"

#include <cstdio>

#include "boundary/py_ref.h"

namespace tovi::py {

namespace {

// The first errno in the chain, outermost first; 0 when no operating-system
// error caused it.
int os_code_in_chain(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->os_code() != 0) return e->os_code();
    }
    return 0;
}

// An OSError for `code` of the built-in subclass the interpreter itself
// picks for that errno (FileNotFoundError for ENOENT...), holding `message`
// as its only argument and `code` as its errno. Built from one argument
// because OSError(errno, strerror) would make str() show "[Errno N] ...":
// the text stays the module's own, with strerror and filename unset.
Ref os_error_exception(int code, PyObject* message) {
    Ref probe = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", code, ""));
    if (!probe) return Ref();
    PyObject* subclass = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
    Ref exception = Ref::steal(PyObject_CallOneArg(subclass, message));
    if (!exception) return Ref();
    Ref number = Ref::steal(PyLong_FromLong(code));
    if (!number || PyObject_SetAttrString(exception.get(), "errno", number.get()) < 0) return Ref();
    return exception;
}

}  // namespace

PyObject* raise_family(PyObject* type, const char* prefix, const Error& error) {
    std::string text = prefix;
    text += render_error_chain(error);
    Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) return nullptr;
    const int code = type == PyExc_OSError ? os_code_in_chain(error) : 0;
    if (code == 0) {
        PyErr_SetObject(type, message.get());
        return nullptr;
    }
    Ref exception = os_error_exception(code, message.get());
    if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

void raise_conversion_error(PyObject* obj, const char* target) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    const char* name = nullptr;
    if (qualname && PyUnicode_Check(qualname.get())) name = PyUnicode_AsUTF8(qualname.get());
    if (name == nullptr) {
        PyErr_Clear();
        name = "<failed to extract type name>";
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name, target);
}

void rewrite_argument_error(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return;
    Ref rewritten = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!rewritten) return;
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, rewritten.get()));
    if (!error) return;
    PyObject* cause = PyException_GetCause(value);  // new reference or NULL
    if (cause != nullptr) PyException_SetCause(error.get(), cause);  // steals `cause`
    PyErr_SetObject(PyExc_TypeError, error.get());
}

namespace {

PyObject* internal_fault_type() {
    // Built the first time a fault is raised, kept for the life of the process.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "tovi_memory_core.InternalFault",
            "tovi_memory_core 内部错误: 一个不应发生的内部状态被破坏。", PyExc_BaseException, nullptr);
    }
    return type;
}

}  // namespace

PyObject* raise_out_of_memory(const char* what, const char* function) {
    // Formatting allocates little; should even that fail, the interpreter
    // raises its own MemoryError instead.
    if (function != nullptr) {
        PyErr_Format(PyExc_MemoryError, "cannot allocate memory for %s in %s", what, function);
    } else {
        PyErr_Format(PyExc_MemoryError, "cannot allocate memory for %s", what);
    }
    return nullptr;
}

void raise_internal_fault(std::string_view message) {
    std::fprintf(stderr, "tovi_memory_core: internal fault: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    if (PyErr_Occurred()) PyErr_PrintEx(0);  // the interpreter error behind the fault
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;  // the interpreter's error from creating it stays set
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace tovi::py
