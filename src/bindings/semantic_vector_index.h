// SemanticVectorIndex: handlers shared between the class table and the files
// that implement its method groups (store, search, persistence).
#pragma once

#include "boundary/class.h"
#include "vector_index/anchor_store.h"

namespace tovi::bindings {

using VectorIndexObject = py::Instance<vector_index::AnchorStore>;

PyObject* svi_batch_insert_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* svi_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* svi_batch_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
PyObject* svi_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* svi_load_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tovi::bindings
