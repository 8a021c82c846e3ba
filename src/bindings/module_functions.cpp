// The module's process-wide settings: the thread count (how many threads one
// search, propagation or index write may use, the calling thread included)
// and whether searches prune with the compact copies of the indexes.
#include <cstdint>

#include "bindings/classes.h"
#include "boundary/method.h"
#include "boundary/released.h"
#include "graph/worker_pool.h"
#include "vector_index/compact_copy.h"
#include "vector_index/pruned_scan.h"

namespace tovi::bindings {

namespace {

const py::Entry<1> kSet{.params = {"set_thread_count()", {"n"}}};
const py::Entry<0> kGet{.params = {"get_thread_count()", {}}};
const py::Entry<1> kSetPruning{.params = {"set_search_pruning()", {"enabled"}}};
const py::Entry<0> kGetPruning{.params = {"get_search_pruning()", {}}};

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

PyObject* set_search_pruning(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kSetPruning, nullptr, args, nargs, kwnames, [](py::Truth enabled) -> PyObject* {
        // Turning pruning off frees every index's compact copy, which may
        // wait while a search builds one: without the interpreter lock.
        py::Released released(true);
        vector_index::set_search_pruning(enabled.value);
        if (!released.restore()) return nullptr;
        return py::none();
    });
}

PyObject* get_search_pruning(PyObject*, PyObject*) {
    return py::call_noargs<void>(kGetPruning, nullptr,
                                 [] { return PyBool_FromLong(vector_index::search_pruning_enabled() ? 1 : 0); });
}

// (rows scanned through compact copies, rows of them rescored) since the
// process started, a row counted once per query: what benchmarks report.
PyObject* search_pruning_counts(PyObject*, PyObject*) {
    const vector_index::PruningCounts counts = vector_index::pruning_counts();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts.scanned),
                         static_cast<unsigned long long>(counts.rescored));
}

}  // namespace

PyMethodDef set_thread_count_def =
    py::fastcall_method("set_thread_count", set_thread_count, "set_thread_count(n)\n--\n\n设置线程数");
PyMethodDef get_thread_count_def =
    py::noargs_method("get_thread_count", get_thread_count, "get_thread_count()\n--\n\n获取线程数");
PyMethodDef set_search_pruning_def = py::fastcall_method("set_search_pruning", set_search_pruning,
                                                         "set_search_pruning(enabled)\n--\n\n设置搜索剪枝");
PyMethodDef get_search_pruning_def =
    py::noargs_method("get_search_pruning", get_search_pruning, "get_search_pruning()\n--\n\n获取搜索剪枝");
PyMethodDef search_pruning_counts_def = {"_search_pruning_counts", search_pruning_counts, METH_NOARGS, nullptr};

}  // namespace tovi::bindings
