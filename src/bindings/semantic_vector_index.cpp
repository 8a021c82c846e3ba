// SemanticVectorIndex: class table, constructor, insert_vector, size, capacity.
#include "bindings/semantic_vector_index.h"

#include <vector>

#include "bindings/classes.h"
#include "boundary/binding.h"
#include "boundary/convert.h"
#include "boundary/results.h"

namespace tovi::bindings {

namespace {

using py::Access;
using py::ArgSlots;
using py::Params;
using py::Receiver;
using vector_index::AnchorStore;

const Params<2> kNewParams{"SemanticVectorIndex.__new__()", {"dim", "_capacity"}};
const Params<2> kInsertVectorParams{"SemanticVectorIndex.insert_vector()", {"id", "vector"}};

PyObject* svi_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kNewParams, args, kwargs, slots)) return nullptr;
        uint64_t dim = 0, capacity_hint = 0;
        if (!py::arg("dim", slots[0], dim) || !py::arg("_capacity", slots[1], capacity_hint)) return nullptr;
        Result<AnchorStore> store = vector_index::make_store(dim);
        if (!store) return py::raise_family(PyExc_RuntimeError, "引擎创建失败: ", store.error());
        return py::new_instance(semantic_vector_index_class, std::move(store.value()));
    });
}

PyObject* svi_insert_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kInsertVectorParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Exclusive);
        if (!index) return nullptr;
        uint64_t id = 0;
        std::vector<float> vector;
        if (!py::arg("id", slots[0], id) || !py::arg("vector", slots[1], vector)) return nullptr;
        Status inserted = index.state().insert_anchor(static_cast<int64_t>(id), vector.data(), vector.size());
        if (!inserted) return py::raise_family(PyExc_RuntimeError, "插入失败: ", inserted.error());
        return py::none();
    });
}

PyObject* svi_size(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Shared);
        if (!index) return nullptr;
        return py::built(py::to_python(static_cast<uint64_t>(index.state().size())));
    });
}

PyObject* svi_capacity(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Shared);
        if (!index) return nullptr;
        return py::built(py::to_python(static_cast<uint64_t>(index.state().capacity())));
    });
}


PyMethodDef methods[] = {
    {"insert_vector", py::fastcall(svi_insert_vector), METH_FASTCALL | METH_KEYWORDS,
     "insert_vector($self, id, vector)\n--\n\n插入单个向量"},
    {"batch_insert_vectors", py::fastcall(svi_batch_insert_vectors), METH_FASTCALL | METH_KEYWORDS,
     "batch_insert_vectors($self, ids, vectors)\n--\n\n批量插入向量"},
    {"search_similar_vectors", py::fastcall(svi_search_similar_vectors), METH_FASTCALL | METH_KEYWORDS,
     "search_similar_vectors($self, vector, k)\n--\n\n搜索相似向量"},
    {"batch_search_similar_vectors", py::fastcall(svi_batch_search_similar_vectors), METH_FASTCALL | METH_KEYWORDS,
     "batch_search_similar_vectors($self, queries, k)\n--\n\n批量搜索相似向量"},
    {"persist_index", py::fastcall(svi_persist_index), METH_FASTCALL | METH_KEYWORDS,
     "persist_index($self, path)\n--\n\n持久化索引到磁盘"},
    {"load_index", py::fastcall(svi_load_index), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load_index(path, dim)\n--\n\n从磁盘加载索引"},
    {"size", svi_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"capacity", svi_capacity, METH_NOARGS, "capacity($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::ClassBinding semantic_vector_index_class{
    "SemanticVectorIndex",
    "(dim, _capacity)",
    "语义向量索引",
    sizeof(VectorIndexObject),
    py::dealloc_instance<AnchorStore>,
    svi_new,
    nullptr,
    methods,
    nullptr,
};

}  // namespace tovi::bindings
