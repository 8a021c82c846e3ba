// SemanticVectorIndex: persist_index and load_index.
#include <string>

#include "bindings/classes.h"
#include "bindings/semantic_vector_index.h"
#include "boundary/binding.h"
#include "boundary/convert.h"
#include "boundary/errors.h"
#include "boundary/results.h"
#include "index_file/persistence.h"

namespace tovi::bindings {

namespace {

// Each table pairs the method's label with its parameter names; py::bind fills the ArgSlots in
// this name order, so slots[0] is path and, for load_index, slots[1] is dim.
const py::Params<1> kPersistParams{"SemanticVectorIndex.persist_index()", {"path"}};
const py::Params<2> kLoadParams{"SemanticVectorIndex.load_index()", {"path", "dim"}};

}  // namespace

// Binds path, takes the receiver with shared access and hands its store to index_file::save_index;
// a failed save is raised as OSError with the save error appended, and success returns None.
PyObject* svi_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::ArgSlots<1> slots;
        if (!py::bind(kPersistParams, args, nargs, kwnames, slots)) return nullptr;
        py::Receiver<vector_index::AnchorStore> index(self, semantic_vector_index_class, py::Access::Shared);
        if (!index) return nullptr;
        std::string path;
        if (!py::arg("path", slots[0], path)) return nullptr;
        Status saved = index_file::save_index(index.state(), path);
        if (!saved) return py::raise_family(PyExc_OSError, "保存失败: ", saved.error());
        return py::none();
    });
}

// A static method: `self` is the class or an instance and is not used.
PyObject* svi_load_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Every argument is converted before make_store(dim) runs, and the new SemanticVectorIndex is
    // created only after load_index succeeds, so a failed construction (RuntimeError) or load
    // (OSError) leaves no object.
    return py::guarded([&]() -> PyObject* {
        py::ArgSlots<2> slots;
        if (!py::bind(kLoadParams, args, nargs, kwnames, slots)) return nullptr;
        std::string path;
        uint64_t dim = 0;
        if (!py::arg("path", slots[0], path) || !py::arg("dim", slots[1], dim)) return nullptr;
        Result<vector_index::AnchorStore> store = vector_index::make_store(dim);
        if (!store) return py::raise_family(PyExc_RuntimeError, "初始化失败: ", store.error());
        Status loaded = index_file::load_index(store.value(), path);
        if (!loaded) return py::raise_family(PyExc_OSError, "加载失败: ", loaded.error());
        // The loaded store is moved into the instance and not touched again.
        return py::new_instance(semantic_vector_index_class, std::move(store.value()));
    });
}

}  // namespace tovi::bindings
