// SemanticVectorIndex: batch_insert_vectors, search_similar_vectors and
// batch_search_similar_vectors.
#include <vector>

#include "bindings/classes.h"
#include "bindings/semantic_vector_index.h"
#include "boundary/binding.h"
#include "boundary/convert.h"
#include "boundary/py_ref.h"
#include "boundary/results.h"
#include "support/stdout_writer.h"
#include "vector_index/search.h"

namespace tovi::bindings {

namespace {

using py::Access;
using py::ArgSlots;
using py::Params;
using py::Receiver;
using vector_index::AnchorStore;
using vector_index::SearchHit;

// py::bind fills each ArgSlots in this name order, so slots[0] is the first name listed and
// slots[1] the second.
const Params<2> kBatchInsertParams{"SemanticVectorIndex.batch_insert_vectors()", {"ids", "vectors"}};
const Params<2> kSearchParams{"SemanticVectorIndex.search_similar_vectors()", {"vector", "k"}};
const Params<2> kBatchSearchParams{"SemanticVectorIndex.batch_search_similar_vectors()", {"queries", "k"}};

// [(id, score), ...] with ids read back as unsigned 64-bit patterns and the
// float32 scores widened exactly.
PyObject* hits_to_list(const std::vector<SearchHit>& hits) {
    // The list stays in a Ref until it is returned, and id and score stay in Refs until both
    // exist, so a failure building either value or the pair releases everything built so far; the
    // SET_ITEM calls take over the released references.
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
    for (size_t i = 0; i < hits.size(); ++i) {
        py::Ref id = py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(hits[i].id))));
        py::Ref score = py::Ref::steal(py::built(py::to_python(hits[i].score)));
        PyObject* pair = py::built(PyTuple_New(2));
        PyTuple_SET_ITEM(pair, 0, id.release());
        PyTuple_SET_ITEM(pair, 1, score.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

// Writes the notice when the raw query asks for it; a failed write is an
// internal fault.
void notice_if_resonant(const float* query, size_t length) {
    // The check sees the raw query floats and runs before any scoring; a failed stdout write is
    // thrown as py::InternalFault rather than returned.
    if (!vector_index::is_resonance_query(query, length)) return;
    Status printed = write_stdout(vector_index::kResonanceNotice);
    if (!printed) throw py::InternalFault{printed.error().message()};
}

}  // namespace

// Exclusive access because the store is changed; the argument checks all finish before
// insert_batch is reached.
PyObject* svi_batch_insert_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kBatchInsertParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Exclusive);
        if (!index) return nullptr;
        // Both lists are converted in full before the store is touched. A
        // float32 matrix needs no conversion: its rows are read in place.
        std::vector<uint64_t> ids;
        // Ids are read as uint64 and handed to the store reinterpreted as int64, so 2**64-1 is
        // stored as -1 and comes back through hits_to_list's uint64 cast as 2**64-1 again.
        if (!py::arg("ids", slots[0], ids)) return nullptr;
        // When the matrix is usable every row has columns() floats; otherwise vectors goes through
        // the general list conversion and each row keeps its own length.
        py::Float32Rows matrix(slots[1]);
        std::vector<std::vector<float>> converted;
        if (!matrix.usable() && !py::arg("vectors", slots[1], converted)) return nullptr;
        // Three ids with a 2-row float32 matrix give count 2, so ValueError is raised and nothing
        // is inserted.
        const size_t count = matrix.usable() ? matrix.rows() : converted.size();
        if (ids.size() != count) {
            PyErr_SetString(PyExc_ValueError, "ID 列表与向量列表长度不一致");
            return nullptr;
        }
        // rows and lengths are parallel arrays pointing into matrix or converted, both alive until
        // insert_batch returns; the lengths are passed on to insert_batch rather than checked
        // here.
        std::vector<const float*> rows(count);
        std::vector<size_t> lengths(count);
        for (size_t i = 0; i < count; ++i) {
            rows[i] = matrix.usable() ? matrix.row(i) : converted[i].data();
            lengths[i] = matrix.usable() ? matrix.columns() : converted[i].size();
        }
        // The store keeps the pairs before a failing one: no rollback.
        Status inserted = index.state().insert_batch(reinterpret_cast<const int64_t*>(ids.data()), rows.data(),
                                                     lengths.data(), count);
        if (!inserted) return py::raise_family(PyExc_RuntimeError, "批量插入失败: ", inserted.error());
        return py::none();
    });
}

// The length check comes before the emptiness check, so a query of the wrong length fails even
// when the store holds nothing.
PyObject* svi_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kSearchParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Shared);
        if (!index) return nullptr;
        std::vector<float> query;
        uint64_t k = 0;
        if (!py::arg("vector", slots[0], query) || !py::arg("k", slots[1], k)) return nullptr;
        const AnchorStore& store = index.state();
        Status length_ok = vector_index::check_query_length(store, query.size());
        if (!length_ok) return py::raise_family(PyExc_RuntimeError, "搜索失败: ", length_ok.error());
        // An empty store returns [] without the notice or search_top_k being reached.
        if (store.size() == 0) return py::built(PyList_New(0));
        notice_if_resonant(query.data(), query.size());
        // k is passed to search_top_k unchanged.
        return hits_to_list(vector_index::search_top_k(store, query.data(), k));
    });
}

PyObject* svi_batch_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    // Same shape as the single search, but every query's length is checked before any notice or
    // scoring, so a bad query anywhere in the batch produces no output at all.
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kBatchSearchParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<AnchorStore> index(self, semantic_vector_index_class, Access::Shared);
        if (!index) return nullptr;
        // A float32 matrix is read in place; everything else is converted
        // query by query, as the single search converts its query.
        py::Float32Rows matrix(slots[0]);
        std::vector<std::vector<float>> converted;
        // queries is converted before k, so a bad queries argument is reported ahead of a bad k.
        if (!matrix.usable() && !py::arg("queries", slots[0], converted)) return nullptr;
        uint64_t k = 0;
        if (!py::arg("k", slots[1], k)) return nullptr;
        const size_t count = matrix.usable() ? matrix.rows() : converted.size();
        std::vector<const float*> queries(count);
        for (size_t i = 0; i < count; ++i) {
            queries[i] = matrix.usable() ? matrix.row(i) : converted[i].data();
            const size_t length = matrix.usable() ? matrix.columns() : converted[i].size();
            // Every length is checked before anything is printed or scored.
            Status length_ok = vector_index::check_query_length(index.state(), length);
            if (!length_ok) return py::raise_family(PyExc_RuntimeError, "搜索失败: ", length_ok.error());
        }
        const AnchorStore& store = index.state();
        std::vector<std::vector<SearchHit>> results(count);
        // For an empty store results keeps count empty vectors, so three queries give [[], [], []]
        // and an empty query list gives [].
        if (store.size() != 0) {
            // All notices are written before the batch search starts; the length passed is the
            // store's dimension rather than each row's own length.
            for (const float* query : queries) notice_if_resonant(query, static_cast<size_t>(store.dimension()));
            results = vector_index::search_top_k_batch(store, queries.data(), count, k);
        }
        // Each inner list from hits_to_list is taken over by PyList_SET_ITEM, and the outer list
        // stays in a Ref until it is returned.
        py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(count))));
        for (size_t i = 0; i < count; ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hits_to_list(results[i]));
        }
        return list.release();
    });
}

}  // namespace tovi::bindings
