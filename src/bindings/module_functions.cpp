// The module's functions for the thread count: how many threads one search,
// propagation or index write may use, the calling thread included.
#include <cstdint>

#include "bindings/classes.h"
#include "boundary/method.h"
#include "graph/worker_pool.h"

namespace tovi::bindings {

namespace {

const py::Entry<1> kSet{.params = {"set_thread_count()", {"n"}}};
const py::Entry<0> kGet{.params = {"get_thread_count()", {}}};

// n is an unsigned 64-bit count like every other count (a negative or too
// large int is the interpreter's OverflowError); 0 is refused here. Any
// larger count is kept as given, also above the CPU count.
PyObject* set_thread_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kSet, nullptr, args, nargs, kwnames, [](uint64_t n) -> PyObject* {
        if (n == 0) {
            PyErr_SetString(PyExc_ValueError, "线程数必须至少为 1");
            return nullptr;
        }
        graph::set_thread_count(n);
        return py::none();
    });
}

PyObject* get_thread_count(PyObject*, PyObject*) {
    return py::call_noargs<void>(kGet, nullptr, [] { return graph::thread_count(); });
}

}  // namespace

PyMethodDef set_thread_count_def =
    py::fastcall_method("set_thread_count", set_thread_count, "set_thread_count(n)\n--\n\n设置线程数");
PyMethodDef get_thread_count_def =
    py::noargs_method("get_thread_count", get_thread_count, "get_thread_count()\n--\n\n获取线程数");

}  // namespace tovi::bindings
