// SemanticVectorIndex: batch_insert_vectors and search_similar_vectors.
#include "bindings/semantic_vector_index.h"

#include "boundary/errors.h"

namespace tovi::bindings {

PyObject* svi_batch_insert_vectors(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"batch_insert_vectors is not built yet"}; });
}

PyObject* svi_search_similar_vectors(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"search_similar_vectors is not built yet"}; });
}

}  // namespace tovi::bindings
