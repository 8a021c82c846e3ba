// SemanticVectorIndex: persist_index and load_index.
#include "bindings/semantic_vector_index.h"

#include "boundary/errors.h"

namespace tovi::bindings {

PyObject* svi_persist_index(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"persist_index is not built yet"}; });
}

PyObject* svi_load_index(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"load_index is not built yet"}; });
}

}  // namespace tovi::bindings
