// SemanticVectorIndex: its entries over the vector index and the index file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bindings/classes.h"
#include "bindings/journaled.h"
#include "bindings/store_objects.h"
#include "bindings/propagation_gate.h"
#include "boundary/method.h"
#include "boundary/py_ref.h"
#include "boundary/released.h"
#include "index_file/persistence.h"
#include "snapshot/index_snapshot.h"
#include "store/index_records.h"
#include "store/index_store.h"
#include "support/stdout_writer.h"
#include "support/wall_clock.h"
#include "graph/graph_store.h"
#include "vector_index/anchor_store.h"
#include "vector_index/associative_recall.h"
#include "vector_index/search.h"

namespace tovi::bindings {

namespace {

using py::Access;
using py::ClassBinding;
using py::Entry;
using py::Family;
using vector_index::AnchorStore;
using vector_index::SearchHit;

// A short alias, so every Entry below and every new_instance call name the same binding. An entry
// with `.receiver = &cls` makes the call wrapper check self against this class before the lambda
// runs.
ClassBinding& cls = semantic_vector_index_class;

// The constructor entry has no receiver, because the object does not exist yet. `_capacity` is
// accepted positionally but svi_new ignores it. A failure from make_store is raised as
// RuntimeError with this family's prefix.
const Entry<2> kNew{
    .params = {"SemanticVectorIndex.__new__()", {"dim", "_capacity"}},
    .family = {&PyExc_RuntimeError, "引擎创建失败: "},
};
// Access::Exclusive is set on every entry whose call changes the store: insert, batch insert,
// remove, insert_anchors, touch, the touching recalls, checkpoint, close, refresh and
// __reduce_ex__. The reading entries set no access.
const Entry<2> kInsertVector{
    .params = {"SemanticVectorIndex.insert_vector()", {"id", "vector"}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_RuntimeError, "插入失败: "},
};
// Shares its family with kInsertAnchors, so both batch writers report failures under one prefix.
const Entry<2> kBatchInsert{
    .params = {"SemanticVectorIndex.batch_insert_vectors()", {"ids", "vectors"}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_RuntimeError, "批量插入失败: "},
};
// No family is given. A failure of remove_ids is raised under kMappedDamage instead, and
// kRemove.family is only passed to py::result for the count.
const Entry<1> kRemove{
    .params = {"SemanticVectorIndex.remove_vectors()", {"ids"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
// The 2 matches the docstring: ids and vectors are required, and the four metadata lists default
// to None.
const Entry<6> kInsertAnchors{
    .params = {"SemanticVectorIndex.insert_anchors()",
               {"ids", "vectors", "descriptions", "importances", "tags", "times"},
               2},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_RuntimeError, "批量插入失败: "},
};
// A pure reader: no access flag and no family, because it only looks up rows and builds tuples.
const Entry<1> kGetAnchors{
    .params = {"SemanticVectorIndex.get_anchors()", {"ids"}},
    .receiver = &cls,
};
// Every search, recall and associative recall raises failures under this one prefix, including the
// query-length errors raised by search_one, search_many, recall_many and associative_many.
const Family kSearchFailed{&PyExc_RuntimeError, "搜索失败: "};
const Entry<2> kSearch{
    .params = {"SemanticVectorIndex.search_similar_vectors()", {"vector", "k"}},
    .receiver = &cls,
    .family = kSearchFailed,
};
// The batch form takes one FloatRows of queries and returns one hit list per query.
const Entry<2> kBatchSearch{
    .params = {"SemanticVectorIndex.batch_search_similar_vectors()", {"queries", "k"}},
    .receiver = &cls,
    .family = kSearchFailed,
};
// search_among and its batch form add `ids`, which limits the scan to the anchors with those ids
// through rows_among.
const Entry<3> kSearchAmong{
    .params = {"SemanticVectorIndex.search_among()", {"vector", "k", "ids"}},
    .receiver = &cls,
    .family = kSearchFailed,
};
const Entry<3> kBatchSearchAmong{
    .params = {"SemanticVectorIndex.batch_search_among()", {"queries", "k", "ids"}},
    .receiver = &cls,
    .family = kSearchFailed,
};
// Save failures, including damage found by check_mapped before writing, are raised as OSError with
// this prefix.
const Entry<1> kPersist{
    .params = {"SemanticVectorIndex.persist_index()", {"path"}},
    .receiver = &cls,
    .family = {&PyExc_OSError, "保存失败: "},
};
// No receiver, because load_index is a static method that builds a new object. Only file errors
// use this family; an invalid dim is raised under kLoadIndexCreation.
const Entry<2> kLoad{
    .params = {"SemanticVectorIndex.load_index()", {"path", "dim"}},
    .family = {&PyExc_OSError, "加载失败: "},
};
const Entry<1> kSaveSnapshot{
    .params = {"SemanticVectorIndex.save_snapshot()", {"path"}},
    .receiver = &cls,
    .family = {&PyExc_OSError, "保存失败: "},
};
// One required parameter: path. mmap is optional, and svi_load_snapshot passes its truth value to
// load_index_snapshot unchanged.
const Entry<2> kLoadSnapshot{
    .params = {"SemanticVectorIndex.load_snapshot()", {"path", "mmap"}, 1},
    .family = {&PyExc_OSError, "加载失败: "},
};
// Exclusive: protocol 5 turns the columns into shared, copy-on-write ones.
const Entry<1> kReduce{
    .params = {"SemanticVectorIndex.__reduce_ex__()", {"protocol"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
// Read-only: it returns creation time, last access and access count, and changes nothing, so no
// exclusive access is needed.
const Entry<1> kGetAnchorTimes{
    .params = {"SemanticVectorIndex.get_anchor_times()", {"ids"}},
    .receiver = &cls,
};
// `now` is optional. When omitted, time_of takes the wall clock, and a non-finite `now` is refused
// before any row is looked up.
const Entry<2> kTouch{
    .params = {"SemanticVectorIndex.touch()", {"ids", "now"}, 1},
    .receiver = &cls,
    .access = Access::Exclusive,
};
// A recall that touches what it returns writes: the same entry, taken
// exclusively.
constexpr py::Params<10> recall_params(const char* function, const char* first) {
    // query (or queries) and k are the two required arguments. The docstrings show every keyword
    // from `now` on as keyword-only. Both recall entries of each pair are built from this one
    // list, so they accept the same arguments.
    return {function,
            {first, "k", "now", "relevance", "importance", "recency", "half_life", "among", "tag", "touch"},
            2,
            2};
}
// The same parameters are bound twice: kRecall for reading calls and kRecallTouching for calls
// asking to touch. call_recall picks one from the raw keywords before any argument is converted.
const Entry<10> kRecall{
    .params = recall_params("SemanticVectorIndex.recall()", "query"),
    .receiver = &cls,
    .family = kSearchFailed,
};
const Entry<10> kRecallTouching{
    .params = recall_params("SemanticVectorIndex.recall()", "query"),
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = kSearchFailed,
};
const Entry<10> kBatchRecall{
    .params = recall_params("SemanticVectorIndex.batch_recall()", "queries"),
    .receiver = &cls,
    .family = kSearchFailed,
};
const Entry<10> kBatchRecallTouching{
    .params = recall_params("SemanticVectorIndex.batch_recall()", "queries"),
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = kSearchFailed,
};
// directory and dim are positional. sync and read_only are keyword-only, and svi_open defaults
// sync to true when it is omitted.
const Entry<4> kOpen{
    .params = {"SemanticVectorIndex.open()", {"directory", "dim", "sync", "read_only"}, 2, 2},
    .family = {&PyExc_OSError, "打开存储失败: "},
};
// Checkpoint, close and refresh take the index exclusively. kSync below does not, so a sync may
// run beside readers of the same object.
const Entry<0> kCheckpoint{
    .params = {"SemanticVectorIndex.checkpoint()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "检查点失败: "},
};
const Entry<0> kSync{
    .params = {"SemanticVectorIndex.sync()", {}},
    .receiver = &cls,
    .family = {&PyExc_OSError, "同步失败: "},
};
const Entry<0> kClose{
    .params = {"SemanticVectorIndex.close()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "关闭失败: "},
};
const Entry<0> kRefresh{
    .params = {"SemanticVectorIndex.refresh()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "刷新失败: "},
};
// The recall's keywords follow the association's; touching takes the index
// exclusively as for recall. The graph is always shared.
constexpr py::Params<16> associative_params(const char* function, const char* first) {
    // query, k and graph are the three required arguments. From seed_count on, every keyword is
    // keyword-only, and the recall keywords keep the same names and defaults as plain recall.
    return {function,
            {first, "k", "graph", "seed_count", "spread_steps", "spread_decay", "spread_threshold", "association",
             "now", "relevance", "importance", "recency", "half_life", "among", "tag", "touch"},
            3,
            3};
}
// The graph argument is checked only as an instance of cognitive_graph_engine_class here.
// associative_many borrows it shared later, whichever of the two entries is chosen.
const Entry<16> kAssociativeRecall{
    .params = associative_params("SemanticVectorIndex.associative_recall()", "query"),
    .receiver = &cls,
    .family = kSearchFailed,
};
const Entry<16> kAssociativeRecallTouching{
    .params = associative_params("SemanticVectorIndex.associative_recall()", "query"),
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = kSearchFailed,
};
const Entry<16> kBatchAssociativeRecall{
    .params = associative_params("SemanticVectorIndex.batch_associative_recall()", "queries"),
    .receiver = &cls,
    .family = kSearchFailed,
};
const Entry<16> kBatchAssociativeRecallTouching{
    .params = associative_params("SemanticVectorIndex.batch_associative_recall()", "queries"),
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = kSearchFailed,
};
// Used by load_index when make_store(dim) fails, before any file is opened. Such a failure is
// therefore RuntimeError, not the OSError of kLoad.
const Family kLoadIndexCreation{&PyExc_RuntimeError, "初始化失败: "};
// size, capacity and dimension take no arguments and only read, so none of the three sets an
// access flag.
const Entry<0> kSize{.params = {"SemanticVectorIndex.size()", {}}, .receiver = &cls};
const Entry<0> kCapacity{.params = {"SemanticVectorIndex.capacity()", {}}, .receiver = &cls};
const Entry<0> kDimension{.params = {"SemanticVectorIndex.dimension()", {}}, .receiver = &cls};

// [(id, score), ...] with ids read back as unsigned 64-bit patterns and the
// float32 scores widened exactly.
PyObject* hits_to_list(const std::vector<SearchHit>& hits) {
    // The list is owned by a Ref until it is complete. Each pair is stored with PyList_SET_ITEM,
    // which steals the reference, so every tuple has exactly one owner.
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
    for (size_t i = 0; i < hits.size(); ++i) {
        // Stored ids are signed. The cast returns the same 64-bit pattern, so an id given as
        // 18446744073709551615 was stored as -1 and comes back as 18446744073709551615.
        py::Ref id = py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(hits[i].id))));
        py::Ref score = py::Ref::steal(py::built(py::to_python(hits[i].score)));
        // PyTuple_New leaves both slots empty. They are filled right below before the tuple enters
        // the list, and the release calls hand each Ref's reference to the tuple.
        PyObject* pair = py::built(PyTuple_New(2));
        PyTuple_SET_ITEM(pair, 0, id.release());
        PyTuple_SET_ITEM(pair, 1, score.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

// Damage found in the bytes of a mapped store, by whichever call reads them
// first.
const Family kMappedDamage{&PyExc_OSError, "读取映射失败: "};

// `result`, unless a reader found damage in the mapped bytes (the result
// may then be wrong: it is dropped).
PyObject* unless_damaged(const AnchorStore& store, PyObject* result) {
    // A true Status means no reader has found damage, and the result passes through unchanged.
    Status damage = store.mapped_damage();
    if (damage) return result;
    // The Ref takes over the built result, so it is freed when this function returns and the
    // caller receives only the OSError.
    py::Ref dropped = py::Ref::steal(result);
    return py::raise_family(kMappedDamage, damage.error());
}

// Before a change of a mapped store: every mapped byte checked (the change
// copies them), without the interpreter lock; false with OSError set when
// one is damaged.
bool checked_before_change(const AnchorStore& store) {
    // A store that does not read a mapping has nothing to check, so no lock is let go and the call
    // goes on at once.
    if (!store.reads_mapping()) return true;
    py::Released released(true);
    // check_mapped may read every mapped byte, so it runs while other Python threads can run.
    Status checked = store.check_mapped();
    // False means a signal handler raised while the lock was let go. That exception becomes the
    // call's result, and no damage is reported.
    if (!released.restore()) return false;
    if (checked) return true;
    // raise_family sets the OSError. Its return value is not needed because the caller only sees
    // false.
    py::raise_family(kMappedDamage, checked.error());
    return false;
}

// Ids cross the boundary as unsigned 64-bit patterns of the stored signed ids.
const int64_t* stored_ids(const std::vector<uint64_t>& ids) { return reinterpret_cast<const int64_t*>(ids.data()); }

// Writes the notice when the raw query asks for it; a failed write is an
// internal fault. Runs without the interpreter lock: the writer has its own.
void notice_if_resonant(const float* query, size_t length) {
    // Most queries return here, and nothing is written.
    if (!vector_index::is_resonance_query(query, length)) return;
    Status printed = write_stdout(vector_index::kResonanceNotice);
    // Thrown rather than returned, so the failure leaves search_one or the recall helpers before
    // any hits are scored for that query.
    if (!printed) throw py::InternalFault{printed.error().message()};
}

// The bytes a scan of `rows` rows reads for `queries` queries.
double scan_bytes(const AnchorStore& store, size_t rows, size_t queries) {
    // For example, 10,000 rows of 768 floats for one query give 10,000 × 768 × 4 = 30,720,000
    // bytes. worth_releasing decides from this estimate whether the lock is let go.
    return static_cast<double>(rows) * static_cast<double>(store.dimension()) * sizeof(float) *
           static_cast<double>(queries);
}

// The rows of the anchors a search takes part in: every row (nullopt), or
// the rows with `ids`.
std::optional<std::vector<size_t>> rows_among(const AnchorStore& store, const std::vector<uint64_t>* ids) {
    // Null ids means every row takes part. An empty id list instead yields an empty row list, and
    // the search then returns [].
    if (ids == nullptr) return std::nullopt;
    return store.rows_with_ids(stored_ids(*ids), ids->size());
}

// How many rows of `store` a search over `ids` may read at most.
size_t rows_read(const AnchorStore& store, const std::vector<uint64_t>* ids) {
    // An upper bound for the estimate only. With 3 ids on a 1,000-row store it counts 3 rows, and
    // with 5,000 ids it caps at 1,000. Unknown or repeated ids are not discounted.
    return ids != nullptr && ids->size() < store.size() ? ids->size() : store.size();
}

// One search, over every anchor or over the anchors with `ids`: the length
// check first, then nothing at all (no notice) when no anchor takes part.
// The selection and the scan run without the interpreter lock when large.
PyObject* search_one(const AnchorStore& store, const std::vector<float>& query, uint64_t k,
                     const std::vector<uint64_t>* ids) {
    // Checked while the lock is held, so a wrong length raises directly, before any notice is
    // written or any row is read.
    Status length_ok = vector_index::check_query_length(store, query.size());
    if (!length_ok) return py::raise_family(kSearchFailed, length_ok.error());
    std::vector<SearchHit> hits;
    {
        // A small search keeps the lock and avoids the cost of letting it go. A large one lets it
        // go for the lookup and the scan together.
        py::Released released(py::worth_releasing(scan_bytes(store, rows_read(store, ids), 1)));
        // The id lookup sits inside the released block, because for long id lists it is part of
        // the work.
        const std::optional<std::vector<size_t>> among = rows_among(store, ids);
        // An empty index, or an id list that matches no anchor, leaves hits empty and writes no
        // notice.
        if ((among ? among->size() : store.size()) != 0) {
            notice_if_resonant(query.data(), query.size());
            hits = among ? vector_index::search_top_k_among(store, query.data(), k, *among)
                         : vector_index::search_top_k(store, query.data(), k);
        }
        // False means a signal handler raised while the lock was let go. The computed hits are
        // dropped with the call.
        if (!released.restore_for_read()) return nullptr;
    }
    // The damage check comes after the hits are converted, because a reader may have found damage
    // during the scan itself.
    return unless_damaged(store, hits_to_list(hits));
}

// Many searches: every length is checked before anything is printed or
// scored; the notice comes once per asking query.
PyObject* search_many(const AnchorStore& store, const py::FloatRows& queries, uint64_t k,
                      const std::vector<uint64_t>* ids) {
    // Every query's length is checked before anything runs, so a wrong third query is raised
    // before the first query's notice or score.
    const size_t count = queries.count();
    std::vector<const float*> rows(count);
    for (size_t i = 0; i < count; ++i) {
        rows[i] = queries.row(i);
        Status length_ok = vector_index::check_query_length(store, queries.length(i));
        if (!length_ok) return py::raise_family(kSearchFailed, length_ok.error());
    }
    std::vector<std::vector<SearchHit>> results(count);
    {
        py::Released released(py::worth_releasing(scan_bytes(store, rows_read(store, ids), count)));
        const std::optional<std::vector<size_t>> among = rows_among(store, ids);
        if ((among ? among->size() : store.size()) != 0) {
            // Each length already equals the dimension after the loop above, so the dimension is
            // each query's length here.
            for (const float* query : rows) notice_if_resonant(query, static_cast<size_t>(store.dimension()));
            results = among ? vector_index::search_top_k_batch_among(store, rows.data(), count, k, *among)
                            : vector_index::search_top_k_batch(store, rows.data(), count, k);
        }
        if (!released.restore_for_read()) return nullptr;
    }
    // One hit list per query, in query order. An empty index still gives `count` empty lists.
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hits_to_list(results[i]));
    }
    return unless_damaged(store, list.release());
}

// A change of the store over `count` new rows, run without the interpreter
// lock when large; its Status becomes the call's result.
template <class Change>
PyObject* change_rows(const AnchorStore& store, size_t count, const Family& family, Change&& change) {
    // Counts only the new rows. For example, 100 rows of 384 floats give 100 × 384 × 4 = 153,600
    // bytes.
    py::Released released(py::worth_releasing(scan_bytes(store, count, 1)));
    // The change touches only the store and the already converted arguments, which is why it may
    // run without the interpreter lock.
    Status changed = change();
    if (!released.restore()) return nullptr;
    // A failing Status is raised under `family`. A successful one becomes the call's return value
    // through py::result.
    return py::result(std::move(changed), family);
}

// Times cross the boundary as finite floats only.
constexpr const char* kTimeNotFinite = "时间必须是有限的数";

// `now` as given, else the time of the call; false (ValueError set) when
// it is not finite.
bool time_of(const std::optional<double>& given, double& now) {
    // An omitted `now` becomes the wall clock. A given inf or NaN is refused, for example
    // now=float('inf').
    now = given ? *given : wall_clock_seconds();
    if (std::isfinite(now)) return true;
    PyErr_SetString(PyExc_ValueError, kTimeNotFinite);
    return false;
}

// The recall's weights from its keywords; false (ValueError set) when a
// weight is negative or not finite (also once rounded to float32) or the
// half-life is not a finite positive number.
bool recall_weights(const std::optional<double>& relevance, const std::optional<double>& importance,
                    const std::optional<double>& recency, const std::optional<double>& half_life,
                    vector_index::RecallWeights& weights) {
    // The defaults 1.0, 0.0 and 0.0 rank by relevance alone unless importance or recency is given.
    const double given[3] = {relevance.value_or(1.0), importance.value_or(0.0), recency.value_or(0.0)};
    float* taken[3] = {&weights.relevance, &weights.importance, &weights.recency};
    for (size_t i = 0; i < 3; ++i) {
        *taken[i] = static_cast<float>(given[i]);
        // !(x >= 0) also catches NaN. The float32 check catches values finite as doubles but not
        // as floats: 1e39 is a finite double but becomes inf as float32, so it is refused.
        if (!(given[i] >= 0.0) || !std::isfinite(given[i]) || !std::isfinite(*taken[i])) {
            PyErr_SetString(PyExc_ValueError, "权重必须是有限的非负数");
            return false;
        }
    }
    // The default half-life of 86400 seconds is one day.
    weights.half_life = half_life.value_or(86400.0);
    // Written as !(x > 0), so a NaN half-life fails here as well as zero or a negative one.
    if (!(weights.half_life > 0.0) || !std::isfinite(weights.half_life)) {
        PyErr_SetString(PyExc_ValueError, "半衰期必须是有限的正数");
        return false;
    }
    return true;
}

// Whether a recall call asks to touch what it returns: `touch` given and
// neither False nor None (it is keyword-only). Such a call takes its object
// exclusively; its truth value decides later.
bool asks_to_touch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // touch is keyword-only, so a call without keywords never asks to touch and keeps the shared
    // entry.
    if (kwnames == nullptr) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "touch") == 0) {
            // In the vectorcall convention, keyword values follow the nargs positional values in
            // args, in kwnames order.
            PyObject* value = args[nargs + i];
            // Any other object, even 0 or [], chooses the exclusive entry. py::Truth decides
            // later, so touch=0 locks exclusively but touches nothing.
            return value != Py_False && value != Py_None;
        }
    }
    return false;
}

// (id, score, r, importance, recency) with the floats widened exactly.
PyObject* recall_hits_to_list(const std::vector<vector_index::RecallHit>& hits) {
    // Same ownership pattern as hits_to_list: five Refs, each released into the tuple, and the
    // tuple stolen by the list.
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
    for (size_t i = 0; i < hits.size(); ++i) {
        py::Ref items[5] = {
            py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(hits[i].id)))),
            py::Ref::steal(py::built(py::to_python(hits[i].score))),
            py::Ref::steal(py::built(py::to_python(hits[i].relevance))),
            py::Ref::steal(py::built(py::to_python(hits[i].importance))),
            py::Ref::steal(py::built(py::to_python(hits[i].recency))),
        };
        PyObject* tuple = py::built(PyTuple_New(5));
        for (Py_ssize_t j = 0; j < 5; ++j) PyTuple_SET_ITEM(tuple, j, items[j].release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    return list.release();
}

// The rows a recall takes part in: every row (nullopt), the rows with
// `among`, the rows with `tag`, or those with both.
std::optional<std::vector<size_t>> recall_rows(const AnchorStore& store, const std::vector<uint64_t>* among,
                                               const std::string* tag) {
    // The among filter is applied first. Without a tag, its result is final, including nullopt for
    // every row.
    std::optional<std::vector<size_t>> rows = rows_among(store, among);
    if (tag == nullptr) return rows;
    std::vector<size_t> tagged = store.rows_with_tag(*tag);
    if (!rows) return tagged;
    std::vector<size_t> both;
    // std::set_intersection needs both row lists sorted ascending. For example, among rows {2,5,9}
    // and tagged rows {5,7,9} give {5,9}.
    std::set_intersection(rows->begin(), rows->end(), tagged.begin(), tagged.end(), std::back_inserter(both));
    return both;
}

// The keywords of recall and batch_recall, converted.
struct RecallKeywords {
    // Every member is a reference to a converted argument. Both callers build the struct as a
    // temporary argument, so it lives only as long as the call.
    const std::optional<double>& now;
    const std::optional<double>& relevance;
    const std::optional<double>& importance;
    const std::optional<double>& recency;
    const std::optional<double>& half_life;
    const std::optional<std::vector<uint64_t>>& among;
    const std::optional<std::string>& tag;
    bool touch;
};

// Touches the anchors of every result list once, at `now`, through the
// journal of an opened store; false with the exception set when it fails.
template <class Hits, class RowOf>
bool touch_returned(IndexObject& store, const std::vector<Hits>& results, RowOf&& row_of, double now) {
    // Rows are gathered from every result list, then sorted and made unique, so a row returned by
    // several queries is touched once. For example, [4,2,4] becomes [2,4].
    std::vector<size_t> touched;
    for (const auto& hits : results) {
        for (const auto& hit : hits) touched.push_back(row_of(hit));
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // For an opened store, the touch record is appended before store.touch runs. For an object in
    // memory only, journaled just runs the touch.
    PyObject* done = journaled(store.directory.get(), [&] { return store::touch_record(touched, now); },
                               [&] {
                                   store.touch(touched, now);
                                   return py::none();
                               });
    // Null means the record could not be written or an exception is pending; the exception is
    // already set.
    if (done == nullptr) return false;
    // The None from the apply step is not the call's result, so its reference is dropped here.
    Py_DECREF(done);
    return true;
}

// One recall or several: the keywords and every query length are checked
// first; the scan runs without the interpreter lock when large, the touch
// (each returned anchor once, at the same `now`) after it.
PyObject* recall_many(IndexObject& store, const std::vector<const float*>& queries,
                      const std::vector<size_t>& lengths, uint64_t k, const RecallKeywords& keywords, bool batch) {
    // Order of checks: weights, then `now`, then lengths. A bad weight is reported even when a
    // query length is also wrong, and nothing is scanned before all three pass.
    vector_index::RecallWeights weights;
    if (!recall_weights(keywords.relevance, keywords.importance, keywords.recency, keywords.half_life, weights)) {
        return nullptr;
    }
    if (!time_of(keywords.now, weights.now)) return nullptr;
    const size_t count = queries.size();
    for (size_t i = 0; i < count; ++i) {
        Status length_ok = vector_index::check_query_length(store, lengths[i]);
        if (!length_ok) return py::raise_family(kSearchFailed, length_ok.error());
    }
    // A null among means no id filter. The pointer refers into `keywords` and stays valid for the
    // whole call.
    const std::vector<uint64_t>* among = keywords.among ? &*keywords.among : nullptr;
    std::vector<std::vector<vector_index::RecallHit>> results(count);
    {
        // The estimate counts only the among filter, not the tag, so a tag that narrows the rows
        // still counts the larger number.
        py::Released released(py::worth_releasing(scan_bytes(store, rows_read(store, among), count)));
        const std::optional<std::vector<size_t>> rows =
            recall_rows(store, among, keywords.tag ? &*keywords.tag : nullptr);
        if ((rows ? rows->size() : store.size()) != 0) {
            for (const float* query : queries) notice_if_resonant(query, static_cast<size_t>(store.dimension()));
            // Null rows means every row takes part, and all queries are ranked in one call.
            results = vector_index::recall_top_k(store, queries.data(), count, k, weights, rows ? &*rows : nullptr);
        }
        if (!released.restore_for_read()) return nullptr;
    }
    // The touch runs after the lock is retaken, using the same `now` that scored recency. A
    // touching call holds the index exclusively, so the returned rows still name the same anchors.
    if (keywords.touch && !touch_returned(store, results, [](const auto& hit) { return hit.row; }, weights.now)) {
        return nullptr;
    }
    // A single recall returns its hit list itself, not a list of one list.
    if (!batch) return unless_damaged(store, recall_hits_to_list(results.front()));
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), recall_hits_to_list(results[i]));
    }
    return unless_damaged(store, list.release());
}

// (id, final, score, r, importance, recency, activation), floats widened.
PyObject* associative_hits_to_list(const std::vector<vector_index::AssociativeHit>& hits) {
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(hits.size()))));
    for (size_t i = 0; i < hits.size(); ++i) {
        const vector_index::RecallHit& hit = hits[i].recall;
        py::Ref items[7] = {
            py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(hit.id)))),
            py::Ref::steal(py::built(py::to_python(hits[i].final_score))),
            py::Ref::steal(py::built(py::to_python(hit.score))),
            py::Ref::steal(py::built(py::to_python(hit.relevance))),
            py::Ref::steal(py::built(py::to_python(hit.importance))),
            py::Ref::steal(py::built(py::to_python(hit.recency))),
            py::Ref::steal(py::built(py::to_python(hits[i].activation))),
        };
        PyObject* tuple = py::built(PyTuple_New(7));
        for (Py_ssize_t j = 0; j < 7; ++j) PyTuple_SET_ITEM(tuple, j, items[j].release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    return list.release();
}

// The graph argument and the association's keywords, converted.
struct AssociationKeywords {
    const py::InstanceOf<cognitive_graph_engine_class>& graph;
    const std::optional<uint64_t>& seed_count;
    const std::optional<uint64_t>& spread_steps;
    const std::optional<float>& spread_decay;
    const std::optional<float>& spread_threshold;
    const std::optional<double>& association;
};

// Propagation's default for max_active_nodes_per_layer.
constexpr uint64_t kDefaultLayerLimit = 10000;

// One associative recall or several: the recall's checks, the association
// weight's, then the graph taken shared for the rest of the call (after the
// index; the access flag's deadlock detection turns a wait that could never
// end into the borrow error). The work runs without the interpreter lock
// when large, the touch after it.
PyObject* associative_many(IndexObject& store, const std::vector<const float*>& queries,
                           const std::vector<size_t>& lengths, uint64_t k, const AssociationKeywords& association,
                           const RecallKeywords& keywords, bool batch) {
    // Weights are checked first, as in recall_many, so a weight error comes before any association
    // error.
    vector_index::RecallWeights weights;
    if (!recall_weights(keywords.relevance, keywords.importance, keywords.recency, keywords.half_life, weights)) {
        return nullptr;
    }
    vector_index::AssociationParams params;
    // The association weight defaults to 0.5. It is checked as a double and as a float32, as the
    // recall weights are.
    const double given = association.association.value_or(0.5);
    params.association = static_cast<float>(given);
    if (!(given >= 0.0) || !std::isfinite(given) || !std::isfinite(params.association)) {
        PyErr_SetString(PyExc_ValueError, "权重必须是有限的非负数");
        return nullptr;
    }
    // Defaults match the docstring: 10 seeds, 2 steps, decay 0.5 and threshold 0.01. None of these
    // is range-checked here.
    params.seed_count = association.seed_count.value_or(10);
    params.spread.steps = association.spread_steps.value_or(2);
    params.spread.decay = association.spread_decay.value_or(0.5f);
    params.spread.min_threshold = association.spread_threshold.value_or(0.01f);
    // Not exposed as a keyword: every associative recall uses propagation's own default layer
    // limit.
    params.spread.layer_limit = kDefaultLayerLimit;
    // `now` and the lengths are checked before the graph is borrowed, so a wrong argument never
    // takes the graph's access.
    if (!time_of(keywords.now, weights.now)) return nullptr;
    const size_t count = queries.size();
    for (size_t i = 0; i < count; ++i) {
        Status length_ok = vector_index::check_query_length(store, lengths[i]);
        if (!length_ok) return py::raise_family(kSearchFailed, length_ok.error());
    }
    // The graph is taken shared after the index. If it cannot be borrowed, the borrow error is set
    // and the call returns before any scan.
    py::Receiver<GraphObject> graph(association.graph.object, cognitive_graph_engine_class, Access::Shared);
    if (!graph) return nullptr;
    const std::vector<uint64_t>* among = keywords.among ? &*keywords.among : nullptr;
    std::vector<std::vector<vector_index::AssociativeHit>> results(count);
    {
        py::Released released(py::worth_releasing(scan_bytes(store, rows_read(store, among), count)));
        const std::optional<std::vector<size_t>> rows =
            recall_rows(store, among, keywords.tag ? &*keywords.tag : nullptr);
        if ((rows ? rows->size() : store.size()) != 0) {
            for (const float* query : queries) notice_if_resonant(query, static_cast<size_t>(store.dimension()));
            // The propagation uses the shared worker pool.
            graph::Parallelism parallelism;
            parallelism.use_shared_pool = true;
            // A long propagation (spread_steps is not bounded) lets the
            // interpreter lock go and stops on Ctrl-C, as propagate_activation does.
            PropagationGate pace{released};
            // The gate points at `pace` on this stack frame, which outlives
            // associative_recall_top_k.
            const graph::StepGate gate{&PropagationGate::proceed, &pace};
            auto found = vector_index::associative_recall_top_k(store, graph.state(), queries.data(), count, k,
                                                                weights, params, rows ? &*rows : nullptr,
                                                                parallelism, gate);
            // Stopped only by a signal handler that raised: its exception.
            if (!found) {
                (void)released.restore_for_read();
                // The handler's exception is already set, so restore_for_read's result adds
                // nothing and is ignored.
                return nullptr;
            }
            // Results are moved out of `found` so nothing is copied. They exist only when the scan
            // ran.
            results = std::move(*found);
        }
        if (!released.restore_for_read()) return nullptr;
    }
    if (keywords.touch &&
        !touch_returned(store, results, [](const auto& hit) { return hit.recall.row; }, weights.now)) {
        return nullptr;
    }
    if (!batch) return unless_damaged(store, associative_hits_to_list(results.front()));
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(count))));
    for (size_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), associative_hits_to_list(results[i]));
    }
    return unless_damaged(store, list.release());
}

// The constructor ignores the capacity hint. A dim that make_store refuses becomes the Result's
// error and is raised under kNew's family.
PyObject* svi_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::call_constructor(kNew, cls, args, kwargs, [](uint64_t dim, uint64_t /*capacity_hint*/) {
        Result<AnchorStore> store = vector_index::make_store(dim);
        if (!store) return Result<IndexObject>(store.take_error());
        return Result<IndexObject>(IndexObject(std::move(store.value())));
    });
}

PyObject* svi_insert_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kInsertVector, self, args, nargs, kwnames,
        [](IndexObject& index, uint64_t id, const std::vector<float>& vector) -> PyObject* {
            // Taken once, so the journal record and the inserted anchor carry the same time.
            const double now = wall_clock_seconds();
            const auto insert = [&] {
                return py::result(index.insert_anchor(static_cast<int64_t>(id), vector.data(), vector.size(), {},
                                                      1.0f, {}, now),
                                  kInsertVector.family);
            };
            // A vector of the wrong length fails and changes nothing.
            if (vector.size() != index.dimension()) return insert();
            // Checked before journaling, so a damaged mapping is refused without writing any
            // record.
            if (!checked_before_change(index)) return nullptr;
            // Locals let the record describe a batch of one: &stored_id, &row and &length each act
            // as a one-element array.
            const int64_t stored_id = static_cast<int64_t>(id);
            const float* row = vector.data();
            const size_t length = vector.size();
            return journaled(
                index.directory.get(),
                [&] {
                    return store::insert_record(
                        {.ids = &stored_id, .vectors = &row, .lengths = &length, .count = 1, .time = now},
                        index.dimension());
                },
                insert);
        });
}

// Both arguments are converted in full before the store is touched; a
// float32 matrix needs no conversion, its rows are read in place.
PyObject* svi_batch_insert_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kBatchInsert, self, args, nargs, kwnames,
        [](IndexObject& store, const std::vector<uint64_t>& ids, const py::FloatRows& vectors) -> PyObject* {
            // Mismatched list lengths are refused before the mapping check and before any change.
            const size_t count = vectors.count();
            if (ids.size() != count) {
                PyErr_SetString(PyExc_ValueError, "ID 列表与向量列表长度不一致");
                return nullptr;
            }
            // An empty batch skips the mapping check. It still reaches insert below, with kept 0.
            if (count != 0 && !checked_before_change(store)) return nullptr;
            std::vector<const float*> rows(count);
            std::vector<size_t> lengths(count);
            for (size_t i = 0; i < count; ++i) {
                rows[i] = vectors.row(i);
                lengths[i] = vectors.length(i);
            }
            // The store keeps the pairs before a failing one (no rollback),
            // and the journal holds just those.
            const double now = wall_clock_seconds();
            const auto insert = [&] {
                return change_rows(store, count, kBatchInsert.family, [&] {
                    return store.insert_batch(stored_ids(ids), rows.data(), lengths.data(), count, now);
                });
            };
            // Counts the leading rows of the right length. Lengths [4,4,3,4] with dimension 4 give
            // kept 2, so the journal records the two pairs that insert_batch keeps before the
            // third fails.
            size_t kept = 0;
            while (kept < count && lengths[kept] == store.dimension()) ++kept;
            // When the first row is already wrong, nothing is journaled, and insert fails on its
            // own without a record to take back.
            if (kept == 0) return insert();
            return journaled(
                store.directory.get(),
                [&] {
                    return store::insert_record({.ids = stored_ids(ids),
                                                 .vectors = rows.data(),
                                                 .lengths = lengths.data(),
                                                 .count = kept,
                                                 .time = now},
                                                store.dimension());
                },
                insert);
        });
}

PyObject* svi_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kSearch, self, args, nargs, kwnames,
        [](const AnchorStore& store, const std::vector<float>& query, uint64_t k) {
            // Null ids: the search covers every anchor.
            return search_one(store, query, k, nullptr);
        });
}

PyObject* svi_batch_search_similar_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kBatchSearch, self, args, nargs, kwnames,
        [](const AnchorStore& store, const py::FloatRows& queries, uint64_t k) {
            return search_many(store, queries, k, nullptr);
        });
}

PyObject* svi_search_among(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kSearchAmong, self, args, nargs, kwnames,
        [](const AnchorStore& store, const std::vector<float>& query, uint64_t k, const std::vector<uint64_t>& ids) {
            // The id list is passed by address, so search_one limits the scan to those anchors.
            return search_one(store, query, k, &ids);
        });
}

PyObject* svi_batch_search_among(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kBatchSearchAmong, self, args, nargs, kwnames,
        [](const AnchorStore& store, const py::FloatRows& queries, uint64_t k, const std::vector<uint64_t>& ids) {
            return search_many(store, queries, k, &ids);
        });
}

PyObject* svi_remove_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Removal moves every later row: its work is the size of the store.
    return py::call_fastcall<IndexObject>(
        kRemove, self, args, nargs, kwnames, [](IndexObject& store, const std::vector<uint64_t>& ids) -> PyObject* {
            // An empty id list skips the mapping check but is still journaled and runs remove_ids.
            if (!ids.empty() && !checked_before_change(store)) return nullptr;
            return journaled(
                store.directory.get(), [&] { return store::remove_record(stored_ids(ids), ids.size()); },
                [&]() -> PyObject* {
                    // Removal moves later rows, so the whole store is counted plus 8 bytes per id.
                    // For example, 1,000 rows × 128 floats × 4 plus 10 ids × 8 gives 512,080
                    // bytes.
                    py::Released released(py::worth_releasing(scan_bytes(store, store.size(), 1) +
                                                               static_cast<double>(ids.size()) * sizeof(uint64_t)));
                    Result<size_t> removed = store.remove_ids(stored_ids(ids), ids.size());
                    if (!released.restore()) return nullptr;
                    // A failure here is reported as mapped damage, not under kRemove's family.
                    if (!removed) return py::raise_family(kMappedDamage, removed.error());
                    // On success, the number of anchors removed, as an int.
                    return py::result(static_cast<uint64_t>(removed.value()), kRemove.family);
                });
        });
}

// Every argument is converted and every length checked before the store is
// touched; then the anchors go in all together or not at all.
PyObject* svi_insert_anchors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kInsertAnchors, self, args, nargs, kwnames,
        [](IndexObject& store, const std::vector<uint64_t>& ids, const py::FloatRows& vectors,
           const std::optional<std::vector<std::string>>& descriptions,
           const std::optional<std::vector<float>>& importances,
           const std::optional<std::vector<std::string>>& tags,
           const std::optional<std::vector<double>>& times) -> PyObject* {
            const size_t count = vectors.count();
            if (ids.size() != count) {
                PyErr_SetString(PyExc_ValueError, "ID 列表与向量列表长度不一致");
                return nullptr;
            }
            // Each metadata list that is given must match the vector count. Omitted lists are not
            // checked.
            if ((descriptions && descriptions->size() != count) || (importances && importances->size() != count) ||
                (tags && tags->size() != count) || (times && times->size() != count)) {
                PyErr_SetString(PyExc_ValueError, "ID 列表与元数据列表长度不一致");
                return nullptr;
            }
            // Given times must be finite. When times is None, each anchor takes the call's
            // wall-clock `time` below.
            if (times && !std::all_of(times->begin(), times->end(), [](double t) { return std::isfinite(t); })) {
                PyErr_SetString(PyExc_ValueError, kTimeNotFinite);
                return nullptr;
            }
            // An empty call skips the mapping check.
            if (count != 0 && !checked_before_change(store)) return nullptr;
            std::vector<const float*> rows(count);
            std::vector<size_t> lengths(count);
            for (size_t i = 0; i < count; ++i) {
                rows[i] = vectors.row(i);
                lengths[i] = vectors.length(i);
            }
            // Points into the converted arguments and is used for both the journal record and the
            // insert, so the two describe exactly the same anchors.
            const AnchorStore::NewAnchors anchors{
                .ids = stored_ids(ids),
                .vectors = rows.data(),
                .lengths = lengths.data(),
                .count = count,
                .descriptions = descriptions ? descriptions->data() : nullptr,
                .importances = importances ? importances->data() : nullptr,
                .tags = tags ? tags->data() : nullptr,
                .times = times ? times->data() : nullptr,
                .time = wall_clock_seconds(),
            };
            const auto insert = [&] {
                return change_rows(store, count, kInsertAnchors.family, [&] { return store.insert_anchors(anchors); });
            };
            // A vector of the wrong length fails the whole call, changing nothing.
            if (!std::all_of(lengths.begin(), lengths.end(), [&](size_t n) { return n == store.dimension(); })) {
                return insert();
            }
            return journaled(
                store.directory.get(), [&] { return store::insert_record(anchors, store.dimension()); }, insert);
        });
}

// [(id, description, importance, tags), ...] in store order.
PyObject* svi_get_anchors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kGetAnchors, self, args, nargs, kwnames, [](const AnchorStore& store, const std::vector<uint64_t>& ids) {
            // The reply follows these rows in store order. Its length is the number of rows found,
            // not of ids given.
            const std::vector<size_t> rows = store.rows_with_ids(stored_ids(ids), ids.size());
            py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
            for (size_t i = 0; i < rows.size(); ++i) {
                const size_t row = rows[i];
                // The id is read back from the store, not from the argument, and returned as its
                // unsigned pattern.
                py::Ref id = py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(store.id(row)))));
                py::Ref description = py::Ref::steal(py::built(py::to_python(store.description(row))));
                py::Ref importance = py::Ref::steal(py::built(py::to_python(store.importance(row))));
                py::Ref tags = py::Ref::steal(py::built(py::to_python(store.tags(row))));
                PyObject* anchor = py::built(PyTuple_New(4));
                PyTuple_SET_ITEM(anchor, 0, id.release());
                PyTuple_SET_ITEM(anchor, 1, description.release());
                PyTuple_SET_ITEM(anchor, 2, importance.release());
                PyTuple_SET_ITEM(anchor, 3, tags.release());
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), anchor);
            }
            return list.release();
        });
}

// [(id, created, last_access, access_count), ...] in store order.
PyObject* svi_get_anchor_times(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kGetAnchorTimes, self, args, nargs, kwnames,
        [](const AnchorStore& store, const std::vector<uint64_t>& ids) {
            const std::vector<size_t> rows = store.rows_with_ids(stored_ids(ids), ids.size());
            py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
            for (size_t i = 0; i < rows.size(); ++i) {
                const size_t row = rows[i];
                // Same ownership pattern as the hit lists: four Refs released into the tuple, and
                // the tuple stolen by the list.
                py::Ref items[4] = {
                    py::Ref::steal(py::built(py::to_python(static_cast<uint64_t>(store.id(row))))),
                    py::Ref::steal(py::built(py::to_python(store.created(row)))),
                    py::Ref::steal(py::built(py::to_python(store.last_access(row)))),
                    py::Ref::steal(py::built(py::to_python(store.access_count(row)))),
                };
                PyObject* anchor = py::built(PyTuple_New(4));
                for (Py_ssize_t j = 0; j < 4; ++j) PyTuple_SET_ITEM(anchor, j, items[j].release());
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), anchor);
            }
            return list.release();
        });
}

// Every anchor with one of `ids`, once however often its id is given.
PyObject* svi_touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(
        kTouch, self, args, nargs, kwnames,
        [](IndexObject& store, const std::vector<uint64_t>& ids, const std::optional<double>& now) -> PyObject* {
            // `now` is validated before any lookup or journal write.
            double time = 0.0;
            if (!time_of(now, time)) return nullptr;
            // Rows are resolved before journaling, so the record holds rows, not ids, and the
            // apply step touches exactly those rows.
            const std::vector<size_t> rows = store.rows_with_ids(stored_ids(ids), ids.size());
            return journaled(
                store.directory.get(), [&] { return store::touch_record(rows, time); },
                [&] {
                    store.touch(rows, time);
                    // Returns the number of rows touched.
                    return py::result(static_cast<uint64_t>(rows.size()), kTouch.family);
                });
        });
}

// The entry is chosen before conversion, from the raw keyword values only. touch=None or
// touch=False keeps the shared entry, and any other value takes the exclusive one.
template <size_t N, class Call>
PyObject* call_recall(const Entry<N>& shared, const Entry<N>& exclusive, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Call&& call) {
    return py::call_fastcall<IndexObject>(asks_to_touch(args, nargs, kwnames) ? exclusive : shared, self, args,
                                          nargs, kwnames, std::forward<Call>(call));
}

PyObject* svi_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_recall(
        kRecall, kRecallTouching, self, args, nargs, kwnames,
        [](IndexObject& store, const std::vector<float>& query, uint64_t k, const std::optional<double>& now,
           const std::optional<double>& relevance, const std::optional<double>& importance,
           const std::optional<double>& recency, const std::optional<double>& half_life,
           const std::optional<std::vector<uint64_t>>& among, const std::optional<std::string>& tag,
           py::Truth touch) {
            // The single query is wrapped as one pointer and one length. batch false makes
            // recall_many return its list unwrapped.
            return recall_many(store, {query.data()}, {query.size()}, k,
                               RecallKeywords{now, relevance, importance, recency, half_life, among, tag, touch.value},
                               false);
        });
}

PyObject* svi_batch_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_recall(
        kBatchRecall, kBatchRecallTouching, self, args, nargs, kwnames,
        [](IndexObject& store, const py::FloatRows& queries, uint64_t k, const std::optional<double>& now,
           const std::optional<double>& relevance, const std::optional<double>& importance,
           const std::optional<double>& recency, const std::optional<double>& half_life,
           const std::optional<std::vector<uint64_t>>& among, const std::optional<std::string>& tag,
           py::Truth touch) {
            // Pointers into `queries`, which stays alive until the lambda returns, so recall_many
            // reads the rows in place.
            std::vector<const float*> rows(queries.count());
            std::vector<size_t> lengths(queries.count());
            for (size_t i = 0; i < rows.size(); ++i) {
                rows[i] = queries.row(i);
                lengths[i] = queries.length(i);
            }
            return recall_many(store, rows, lengths, k,
                               RecallKeywords{now, relevance, importance, recency, half_life, among, tag, touch.value},
                               true);
        });
}

using GraphArgument = py::InstanceOf<cognitive_graph_engine_class>;

PyObject* svi_associative_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_recall(
        kAssociativeRecall, kAssociativeRecallTouching, self, args, nargs, kwnames,
        [](IndexObject& store, const std::vector<float>& query, uint64_t k, const GraphArgument& graph,
           const std::optional<uint64_t>& seed_count, const std::optional<uint64_t>& spread_steps,
           const std::optional<float>& spread_decay, const std::optional<float>& spread_threshold,
           const std::optional<double>& association, const std::optional<double>& now,
           const std::optional<double>& relevance, const std::optional<double>& importance,
           const std::optional<double>& recency, const std::optional<double>& half_life,
           const std::optional<std::vector<uint64_t>>& among, const std::optional<std::string>& tag,
           py::Truth touch) {
            // Built as temporaries, so both keyword structs refer to this lambda's arguments for
            // the whole call.
            return associative_many(
                store, {query.data()}, {query.size()}, k,
                AssociationKeywords{graph, seed_count, spread_steps, spread_decay, spread_threshold, association},
                RecallKeywords{now, relevance, importance, recency, half_life, among, tag, touch.value}, false);
        });
}

PyObject* svi_batch_associative_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_recall(
        kBatchAssociativeRecall, kBatchAssociativeRecallTouching, self, args, nargs, kwnames,
        [](IndexObject& store, const py::FloatRows& queries, uint64_t k, const GraphArgument& graph,
           const std::optional<uint64_t>& seed_count, const std::optional<uint64_t>& spread_steps,
           const std::optional<float>& spread_decay, const std::optional<float>& spread_threshold,
           const std::optional<double>& association, const std::optional<double>& now,
           const std::optional<double>& relevance, const std::optional<double>& importance,
           const std::optional<double>& recency, const std::optional<double>& half_life,
           const std::optional<std::vector<uint64_t>>& among, const std::optional<std::string>& tag,
           py::Truth touch) {
            // Same row and length gathering as batch_recall. associative_many checks each length
            // before anything is scanned.
            std::vector<const float*> rows(queries.count());
            std::vector<size_t> lengths(queries.count());
            for (size_t i = 0; i < rows.size(); ++i) {
                rows[i] = queries.row(i);
                lengths[i] = queries.length(i);
            }
            return associative_many(
                store, rows, lengths, k,
                AssociationKeywords{graph, seed_count, spread_steps, spread_decay, spread_threshold, association},
                RecallKeywords{now, relevance, importance, recency, half_life, among, tag, touch.value}, true);
        });
}

// Files are written and read without the interpreter lock whatever their
// size: every save syncs the disk, and a FIFO may wait for its other end.
// A signal handler that raises (Ctrl-C) stops the I/O between pieces and
// becomes the call's exception; a stopped save leaves the target untouched.
template <class Save>
PyObject* save_file(const Family& family, Save&& save) {
    // The lock is always let go here, whatever the size of the file.
    py::Released released(true);
    Status saved = save();
    // False means a signal handler raised during the I/O. Its exception becomes the result, even
    // when the save itself succeeded.
    if (!released.restore()) return nullptr;
    return py::result(std::move(saved), family);
}

PyObject* svi_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(kPersist, self, args, nargs, kwnames,
                                          [](const AnchorStore& store, const py::FilePath& path) {
                                              return save_file(kPersist.family, [&]() -> Status {
                                                  // A damaged mapping is refused before anything is
                                                  // written, so its bytes never reach a file.
                                                  if (Status s = store.check_mapped(); !s) return s;
                                                  return index_file::save_index(store, path);
                                              });
                                          });
}

// A static method: `self` is the class or an instance and is not used.
PyObject* svi_load_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kLoad, nullptr, args, nargs, kwnames,
                                   [](const py::FilePath& path, uint64_t dim) -> PyObject* {
                                       // The store is made before the file is opened, so an
                                       // invalid dim is raised as RuntimeError and never reaches
                                       // the file.
                                       Result<AnchorStore> store = vector_index::make_store(dim);
                                       if (!store) return py::raise_family(kLoadIndexCreation, store.error());
                                       py::Released released(true);
                                       // load_index fills the new store in place, without the
                                       // lock.
                                       Status loaded = index_file::load_index(store.value(), path);
                                       if (!released.restore_for_read()) return nullptr;
                                       if (!loaded) return py::raise_family(kLoad.family, loaded.error());
                                       // Only a fully loaded store is moved into a new Python
                                       // object. A failure leaves no object behind.
                                       return py::new_instance(cls, IndexObject(std::move(store.value())));
                                   });
}

PyObject* svi_save_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(kSaveSnapshot, self, args, nargs, kwnames,
                                          [](const AnchorStore& store, const py::FilePath& path) {
                                              return save_file(kSaveSnapshot.family, [&]() -> Status {
                                                  if (Status s = store.check_mapped(); !s) return s;
                                                  return snapshot::save_index_snapshot(store, path);
                                              });
                                          });
}

// A static method: `self` is the class or an instance and is not used.
PyObject* svi_load_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kLoadSnapshot, nullptr, args, nargs, kwnames,
                                   [](const py::FilePath& path, py::Truth map) -> PyObject* {
                                       py::Released released(true);
                                       // The mmap flag is passed to load_index_snapshot unchanged,
                                       // and the whole load runs without the lock.
                                       Result<AnchorStore> store = snapshot::load_index_snapshot(path, map.value);
                                       if (!released.restore_for_read()) return nullptr;
                                       if (!store) return py::raise_family(kLoadSnapshot.family, store.error());
                                       return py::new_instance(cls, IndexObject(std::move(store.value())));
                                   });
}

// What a loaded snapshot or pickle holds can be asked without a search.
PyObject* svi_dimension(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kDimension, self, [](const AnchorStore& store) {
        // Returns the store's vector length, without any search.
        return static_cast<uint64_t>(store.dimension());
    });
}

// Pickling and copying: the snapshot's bytes (bindings/pickling.cpp).
PyObject* svi_reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<IndexObject>(kReduce, self, args, nargs, kwnames,
                                          [](AnchorStore& store, int64_t protocol) -> PyObject* {
                                              // A damaged mapping is refused before any bytes are
                                              // pickled.
                                              if (!checked_before_change(store)) return nullptr;
                                              SharedSections shared;
                                              // Only protocol 5 or higher shares columns.
                                              // share_columns gives the owner that the section
                                              // buffers in pickling.cpp keep alive, and
                                              // kSharedIndexSections marks which sections
                                              // reduce_image may hand out without copying.
                                              if (protocol >= 5) {
                                                  shared.keep_alive = store.share_columns();
                                                  shared.sections = snapshot::kSharedIndexSections;
                                              }
                                              return reduce_image(snapshot::index_image(store), protocol, shared);
                                          });
}

// A static method: `self` is the class or an instance and is not used.
PyObject* svi_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(
        kOpen, nullptr, args, nargs, kwnames,
        [](const py::FilePath& directory, uint64_t dim, const std::optional<py::Truth>& sync,
           py::Truth read_only) -> PyObject* {
            // sync defaults to true when omitted. read_only takes its given truth value.
            const store::StoreOptions options{.sync = sync ? sync->value : true, .read_only = read_only.value};
            py::Released released(true);
            Result<store::OpenedIndex> opened = store::open_index_store(directory, dim, options);
            if (!released.restore_for_read()) return nullptr;
            if (!opened) return py::raise_family(kOpen.family, opened.error());
            // The directory is attached after the store is moved in. Its presence is what makes
            // journaled append records and store_operation accept checkpoint, sync, close and
            // refresh.
            IndexObject index(std::move(opened.value().store));
            index.directory = std::make_unique<store::StoreDirectory>(std::move(opened.value().directory));
            return py::new_instance(cls, std::move(index));
        });
}

PyObject* svi_checkpoint(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kCheckpoint, self, [](IndexObject& index) {
        // The checkpoint gets the whole object and its directory. store_operation runs it without
        // the lock, and in-memory objects are refused before it runs.
        return store_operation(index.directory.get(), kCheckpoint.family, [&](store::StoreDirectory& directory) {
            return store::checkpoint_index_store(index, directory);
        });
    });
}

PyObject* svi_sync(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kSync, self, [](IndexObject& index) {
        // Only the directory is involved. An in-memory object is refused with the same OSError as
        // a write.
        return store_operation(index.directory.get(), kSync.family,
                               [](store::StoreDirectory& directory) { return directory.sync(); });
    });
}

PyObject* svi_close(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kClose, self, [](IndexObject& index) {
        // A closed store afterwards refuses later writes and store operations as it refuses every
        // write.
        return store_operation(index.directory.get(), kClose.family,
                               [](store::StoreDirectory& directory) { return directory.close(); });
    });
}

PyObject* svi_refresh(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kRefresh, self, [](IndexObject& index) {
        // Refresh gets the object as well as the directory, and the entry is exclusive, so it can
        // replace the store's contents.
        return store_operation(index.directory.get(), kRefresh.family, [&](store::StoreDirectory& directory) {
            return store::refresh_index_store(index, directory);
        });
    });
}

PyObject* svi_size(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kSize, self, [](const AnchorStore& store) {
        // The number of anchors held.
        return static_cast<uint64_t>(store.size());
    });
}

PyObject* svi_capacity(PyObject* self, PyObject*) {
    return py::call_noargs<IndexObject>(kCapacity, self, [](const AnchorStore& store) {
        // The store's capacity, which may exceed its size.
        return static_cast<uint64_t>(store.capacity());
    });
}

// Each docstring uses the "signature\n--\n\n" form, which CPython reads as __text_signature__.
// load_index, load_snapshot and open carry METH_STATIC. The empty entry ends the table.
PyMethodDef methods[] = {
    py::fastcall_method("insert_vector", svi_insert_vector,
                        "insert_vector($self, id, vector)\n--\n\n插入单个向量"),
    py::fastcall_method("batch_insert_vectors", svi_batch_insert_vectors,
                        "batch_insert_vectors($self, ids, vectors)\n--\n\n批量插入向量"),
    py::fastcall_method("search_similar_vectors", svi_search_similar_vectors,
                        "search_similar_vectors($self, vector, k)\n--\n\n搜索相似向量"),
    py::fastcall_method("batch_search_similar_vectors", svi_batch_search_similar_vectors,
                        "batch_search_similar_vectors($self, queries, k)\n--\n\n批量搜索相似向量"),
    py::fastcall_method("persist_index", svi_persist_index,
                        "persist_index($self, path)\n--\n\n持久化索引到磁盘"),
    py::fastcall_method("load_index", svi_load_index,
                        "load_index(path, dim)\n--\n\n从磁盘加载索引", METH_STATIC),
    py::noargs_method("size", svi_size, "size($self)\n--\n\n"),
    py::noargs_method("capacity", svi_capacity, "capacity($self)\n--\n\n"),
    py::fastcall_method("remove_vectors", svi_remove_vectors, "remove_vectors($self, ids)\n--\n\n删除向量"),
    py::fastcall_method("insert_anchors", svi_insert_anchors,
                        "insert_anchors($self, ids, vectors, descriptions=None, importances=None, tags=None, "
                        "times=None)\n--\n\n批量插入锚点"),
    py::fastcall_method("get_anchors", svi_get_anchors, "get_anchors($self, ids)\n--\n\n获取锚点"),
    py::fastcall_method("search_among", svi_search_among,
                        "search_among($self, vector, k, ids)\n--\n\n在指定 ID 中搜索相似向量"),
    py::fastcall_method("batch_search_among", svi_batch_search_among,
                        "batch_search_among($self, queries, k, ids)\n--\n\n在指定 ID 中批量搜索相似向量"),
    py::fastcall_method("save_snapshot", svi_save_snapshot, "save_snapshot($self, path)\n--\n\n保存快照"),
    py::fastcall_method("load_snapshot", svi_load_snapshot, "load_snapshot(path, mmap=False)\n--\n\n加载快照",
                        METH_STATIC),
    py::fastcall_method("__reduce_ex__", svi_reduce_ex, "__reduce_ex__($self, protocol)\n--\n\n"),
    py::fastcall_method("get_anchor_times", svi_get_anchor_times,
                        "get_anchor_times($self, ids)\n--\n\n获取锚点时间"),
    py::fastcall_method("touch", svi_touch, "touch($self, ids, now=None)\n--\n\n记录访问"),
    py::fastcall_method("recall", svi_recall,
                        "recall($self, query, k, *, now=None, relevance=1.0, importance=0.0, recency=0.0, "
                        "half_life=86400.0, among=None, tag=None, touch=False)\n--\n\n回忆"),
    py::fastcall_method("batch_recall", svi_batch_recall,
                        "batch_recall($self, queries, k, *, now=None, relevance=1.0, importance=0.0, recency=0.0, "
                        "half_life=86400.0, among=None, tag=None, touch=False)\n--\n\n批量回忆"),
    py::noargs_method("dimension", svi_dimension, "dimension($self)\n--\n\n向量维度"),
    py::fastcall_method("open", svi_open,
                        "open(directory, dim, *, sync=True, read_only=False)\n--\n\n打开持久化索引目录", METH_STATIC),
    py::noargs_method("checkpoint", svi_checkpoint, "checkpoint($self)\n--\n\n写入检查点"),
    py::noargs_method("sync", svi_sync, "sync($self)\n--\n\n同步日志"),
    py::noargs_method("close", svi_close, "close($self)\n--\n\n关闭存储"),
    py::noargs_method("refresh", svi_refresh, "refresh($self)\n--\n\n刷新"),
    py::fastcall_method("associative_recall", svi_associative_recall,
                        "associative_recall($self, query, k, graph, *, seed_count=10, spread_steps=2, "
                        "spread_decay=0.5, spread_threshold=0.01, association=0.5, now=None, relevance=1.0, "
                        "importance=0.0, recency=0.0, half_life=86400.0, among=None, tag=None, "
                        "touch=False)\n--\n\n联想回忆"),
    py::fastcall_method("batch_associative_recall", svi_batch_associative_recall,
                        "batch_associative_recall($self, queries, k, graph, *, seed_count=10, spread_steps=2, "
                        "spread_decay=0.5, spread_threshold=0.01, association=0.5, now=None, relevance=1.0, "
                        "importance=0.0, recency=0.0, half_life=86400.0, among=None, tag=None, "
                        "touch=False)\n--\n\n批量联想回忆"),
    {},
};

}  // namespace

// The constructor signature shows the ignored _capacity. Each instance is sized for
// py::Instance<IndexObject> and freed by its dealloc_instance.
py::ClassBinding semantic_vector_index_class{
    .name = "SemanticVectorIndex",
    .signature = "(dim, _capacity)",
    .body = "语义向量索引",
    .basicsize = sizeof(py::Instance<IndexObject>),
    .dealloc = py::dealloc_instance<IndexObject>,
    .constructor = svi_new,
    .methods = methods,
};

}  // namespace tovi::bindings
