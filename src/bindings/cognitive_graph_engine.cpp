// CognitiveGraphEngine: class table and method wrappers over the graph core.
#include <cmath>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/classes.h"
#include "bindings/journaled.h"
#include "bindings/store_objects.h"
#include "boundary/method.h"
#include "boundary/py_ref.h"
#include "boundary/released.h"
#include "bindings/propagation_gate.h"
#include "graph/graph_store.h"
#include "graph/manifest.h"
#include "graph/pagerank.h"
#include "graph/propagation.h"
#include "snapshot/graph_snapshot.h"
#include "store/graph_records.h"
#include "store/graph_store_directory.h"

namespace tovi::graph {

// A connection of batch_add_connections: a tuple (source, target, weight).
// Found by the sequence rule through argument-dependent lookup.
bool extract(PyObject* obj, Connection& out) {
    // The tuple must convert as two 64-bit ints and a float, in that order. `out` is assigned only
    // after the whole triple has converted, so an element that fails leaves it unchanged and
    // returns false to the sequence rule.
    py::Triple<int64_t, int64_t, float> triple{};
    if (!py::extract(obj, triple)) return false;
    out = Connection{triple.first, triple.second, triple.third};
    return true;
}

}  // namespace tovi::graph

namespace tovi::bindings {

namespace {

using graph::GraphStore;
using py::Access;
using py::Entry;

// Short alias for the global binding declared in bindings/classes.h. The entries below point their
// .receiver at it, and cge_new, cge_load_snapshot and cge_open build their new instances through
// it.
py::ClassBinding& cls = cognitive_graph_engine_class;

// The count in Entry<N> equals the number of parameter names listed in .params. Here __new__ takes
// no arguments.
const Entry<0> kNew{.params = {"CognitiveGraphEngine.__new__()", {}}};
// Mutating entries ask for Access::Exclusive. Entries without .access, such as get_manifest,
// propagate_activation, save_snapshot and personalized_pagerank, take the default, which the
// wrappers' own comments describe as holding the engine shared.
const Entry<2> kConfigure{
    .params = {"CognitiveGraphEngine.configure()", {"max_active_nodes", "max_fan_out"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
// The single argument converts to std::vector<graph::Connection> through the extract overload
// above, one tuple per element.
const Entry<1> kBatchAdd{
    .params = {"CognitiveGraphEngine.batch_add_connections()", {"connections"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
const Entry<3> kSingleEdge{
    .params = {"CognitiveGraphEngine.add_single_edge()", {"src", "tgt", "weight"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
const Entry<0> kManifest{.params = {"CognitiveGraphEngine.get_manifest()", {}}, .receiver = &cls};
const Entry<0> kClear{
    .params = {"CognitiveGraphEngine.clear_graph()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
// Of the five parameters, only max_active_nodes_per_layer reaches the lambda as std::optional.
// When it is absent it becomes kDefaultLayerLimit.
const Entry<5> kPropagate{
    .params = {"CognitiveGraphEngine.propagate_activation()",
               {"initial_scores", "steps", "decay", "min_threshold", "max_active_nodes_per_layer"},
               4},
    .receiver = &cls,
};

const Entry<1> kRemoveNodes{
    .params = {"CognitiveGraphEngine.remove_nodes()", {"ids"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
const Entry<1> kGetEdges{.params = {"CognitiveGraphEngine.get_edges()", {"ids"}}, .receiver = &cls};
// A failed save is raised as OSError with this message prefix, through py::result in
// cge_save_snapshot.
const Entry<1> kSaveSnapshot{
    .params = {"CognitiveGraphEngine.save_snapshot()", {"path"}},
    .receiver = &cls,
    .family = {&PyExc_OSError, "保存失败: "},
};
const Entry<1> kReduce{
    .params = {"CognitiveGraphEngine.__reduce_ex__()", {"protocol"}},
    .receiver = &cls,
};
// There is no receiver: load_snapshot is registered with METH_STATIC, and its wrapper passes
// nullptr as self and returns a new engine rather than changing one.
const Entry<1> kLoadSnapshot{
    .params = {"CognitiveGraphEngine.load_snapshot()", {"path"}},
    .family = {&PyExc_OSError, "加载失败: "},
};

// Only seeds is required. damping, iterations and tolerance reach the lambda as py::Omittable and
// fall back to the graph::PageRankParams defaults before they are range-checked.
const Entry<4> kPageRank{
    .params = {"CognitiveGraphEngine.personalized_pagerank()", {"seeds", "damping", "iterations", "tolerance"}, 1},
    .receiver = &cls,
};
const Entry<2> kReinforce{
    .params = {"CognitiveGraphEngine.reinforce()", {"pairs", "amount"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};
const Entry<2> kDecayEdges{
    .params = {"CognitiveGraphEngine.decay_edges()", {"factor", "floor"}},
    .receiver = &cls,
    .access = Access::Exclusive,
};

// Used when max_active_nodes_per_layer is omitted. It matches the default shown in the
// propagate_activation docstring.
constexpr uint64_t kDefaultLayerLimit = 10000;

// What the graph's work is measured in, against py::kReleaseBytes: an edge
// is a 4-byte target and a 2-byte weight, read or moved with its list's
// bookkeeping; a node is its table slot and list header.
constexpr double kBytesPerEdge = 8;
constexpr double kBytesPerNode = 32;

// Work estimate for a pass over the whole graph. Example: 1,000 edges and 100 nodes give 1000 * 8
// + 100 * 32 = 11,200 bytes, which py::worth_releasing then weighs before the lock is dropped.
double graph_bytes(const GraphStore& graph) {
    return static_cast<double>(graph.edge_count()) * kBytesPerEdge +
           static_cast<double>(graph.node_count()) * kBytesPerNode;
}

PyObject* cge_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // The type argument is ignored. Every instance is built through cls, starting from an empty
    // GraphStore.
    return py::call_constructor(kNew, cls, args, kwargs, [] { return GraphObject(GraphStore()); });
}

PyObject* cge_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both lambdas are handed to journaled: the first builds the store record, the second sets the
    // fields. Both limits are stored on the GraphObject as given, with no range check here, so any
    // value that converts to uint64_t is accepted.
    return py::call_fastcall<GraphObject>(kConfigure, self, args, nargs, kwnames,
                                         [](GraphObject& graph, uint64_t max_active_nodes, uint64_t max_fan_out) {
                                             return journaled(
                                                 graph.directory.get(),
                                                 [&] { return store::configure_record(max_active_nodes, max_fan_out); },
                                                 [&] {
                                                     graph.max_active_nodes = max_active_nodes;
                                                     graph.max_fan_out = max_fan_out;
                                                     return py::none();
                                                 });
                                         });
}

// Every connection is converted before the graph is touched.
PyObject* cge_batch_add_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(
        kBatchAdd, self, args, nargs, kwnames,
        [](GraphObject& graph, const std::vector<graph::Connection>& connections) -> PyObject* {
            return journaled(
                graph.directory.get(), [&] { return store::add_connections_record(connections); },
                [&]() -> PyObject* {
                    // The estimate counts only the new edges, not the existing graph. Example:
                    // 10,000 connections weigh 80,000 bytes.
                    py::Released released(
                        py::worth_releasing(static_cast<double>(connections.size()) * kBytesPerEdge));
                    graph.batch_add_connections(connections);
                    // When the lock cannot be taken back this returns nullptr. By then the
                    // connections are already in the graph.
                    if (!released.restore()) return nullptr;
                    return py::none();
                });
        });
}

PyObject* cge_add_single_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One edge is added with the interpreter lock held throughout; no py::Released is used here.
    return py::call_fastcall<GraphObject>(kSingleEdge, self, args, nargs, kwnames,
                                         [](GraphObject& graph, int64_t src, int64_t tgt, float weight) {
                                             return journaled(
                                                 graph.directory.get(),
                                                 [&] { return store::add_edge_record(src, tgt, weight); },
                                                 [&] {
                                                     graph.add_single_edge(src, tgt, weight);
                                                     return py::none();
                                                 });
                                         });
}

PyObject* cge_get_manifest(PyObject* self, PyObject*) {
    // The lambda ignores the graph. make_manifest takes no argument, so the manifest is built
    // without reference to this engine's content, then wrapped in a new instance of
    // engine_manifest_class.
    return py::call_noargs<GraphObject>(kManifest, self, [](const GraphStore&) {
        return py::built(py::new_instance(engine_manifest_class, graph::make_manifest()));
    });
}

PyObject* cge_clear_graph(PyObject* self, PyObject*) {
    return py::call_noargs<GraphObject>(kClear, self, [](GraphObject& graph) {
        // clear_record takes no payload, so the record lambda captures nothing.
        return journaled(graph.directory.get(), [] { return store::clear_record(); },
                         [&] {
                             graph.clear_graph();
                             return py::none();
                         });
    });
}

// Every id is converted before the first node goes.
PyObject* cge_remove_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(kRemoveNodes, self, args, nargs, kwnames,
                                         [](GraphObject& graph, const std::vector<int64_t>& ids) -> PyObject* {
                                             return journaled(
                                                 graph.directory.get(), [&] { return store::remove_nodes_record(ids); },
                                                 [&]() -> PyObject* {
                                                     // Removal renumbers every edge.
                                                     py::Released released(py::worth_releasing(graph_bytes(graph)));
                                                     // The value remove_nodes returns is cast to uint64_t
                                                     // and goes back to Python as an int.
                                                     const auto removed =
                                                         static_cast<uint64_t>(graph.remove_nodes(ids));
                                                     if (!released.restore()) return nullptr;
                                                     return py::built(py::to_python(removed));
                                                 });
                                         });
}

// A list of (source, target, weight) tuples; consecutive edges of one source
// share its int object.
PyObject* edges_to_list(const std::vector<graph::EdgeRecord>& edges) {
    // The list is made at its final length and filled by index. PyList_SET_ITEM and
    // PyTuple_SET_ITEM steal the references handed to them, which is why each item is released
    // into its slot.
    py::Ref list = py::Ref::steal(py::built(PyList_New(static_cast<Py_ssize_t>(edges.size()))));
    py::Ref source;
    for (size_t i = 0; i < edges.size(); ++i) {
        const graph::EdgeRecord& edge = edges[i];
        // A new source int is made only when the source changes. Example: the edges (1,2), (1,3),
        // (4,5) make the int 1 once and share it across the first two tuples, then make 4.
        if (i == 0 || edge.source != edges[i - 1].source) {
            source = py::Ref::steal(py::built(py::to_python(edge.source)));
        }
        py::Ref target = py::Ref::steal(py::built(py::to_python(edge.target)));
        py::Ref weight = py::Ref::steal(py::built(py::to_python(graph::dequantize_weight(edge.weight))));
        // The tuple is created only after its three items exist, so nothing can fail between
        // PyTuple_New and handing the tuple to the list.
        PyObject* tuple = py::built(PyTuple_New(3));
        // borrow adds a reference for the tuple to own, while `source` keeps its own reference for
        // the next edge that shares it.
        PyTuple_SET_ITEM(tuple, 0, py::Ref::borrow(source.get()).release());
        PyTuple_SET_ITEM(tuple, 1, target.release());
        PyTuple_SET_ITEM(tuple, 2, weight.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    // Ownership of the filled list passes to the caller.
    return list.release();
}

PyObject* cge_get_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(kGetEdges, self, args, nargs, kwnames,
                                         [](const GraphStore& graph, const std::vector<int64_t>& ids) {
                                             // edge_records does the lookup. This wrapper only
                                             // converts the result and never releases the
                                             // interpreter lock.
                                             return edges_to_list(graph.edge_records(ids));
                                         });
}

// A dict with room for `size` entries, so it never rehashes while filled.
// The presizing call is private to the interpreter: later versions may drop
// it, and then the dict simply grows as it is filled.
PyObject* new_dict(size_t size) {
#if PY_VERSION_HEX < 0x030D0000
    // Before Python 3.13 the dict is presized. scores_to_dict passes the id count, which is an
    // upper bound on the entries when ids repeat.
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
#else
    (void)size;
    return PyDict_New();
#endif
}

// {id: score} from a score list (ids and scores side by side).
template <class Scores>
PyObject* scores_to_dict(const Scores& scores) {
    // Precondition: scores.scores has at least as many elements as scores.ids, since both are
    // indexed by i. A repeated id keeps the score of its last occurrence, because PyDict_SetItem
    // replaces the value.
    py::Ref dict = py::Ref::steal(py::built(new_dict(scores.ids.size())));
    for (size_t i = 0; i < scores.ids.size(); ++i) {
        py::Ref key = py::Ref::steal(py::built(py::to_python(scores.ids[i])));
        py::Ref value = py::Ref::steal(py::built(py::to_python(scores.scores[i])));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) py::throw_build_failure();
    }
    return dict.release();
}

PyObject* cge_propagate_activation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(
        kPropagate, self, args, nargs, kwnames,
        [](const GraphStore& graph, const std::vector<std::pair<int64_t, float>>& seeds, uint64_t steps, float decay,
           float min_threshold, std::optional<uint64_t> layer_limit) {
            // Steps, decay and threshold are copied into the params without any check here and
            // reach graph::propagate_activation as given.
            graph::PropagationParams params;
            params.steps = steps;
            params.decay = decay;
            params.min_threshold = min_threshold;
            params.layer_limit = layer_limit.value_or(kDefaultLayerLimit);
            graph::Parallelism parallelism;
            parallelism.use_shared_pool = true;
            // A long propagation runs without the interpreter lock, so it
            // neither stops the process nor ignores Ctrl-C. Only the engine
            // is read meanwhile, and it stays held shared, so writers wait
            // for the result.
            const double first_step =
                graph_bytes(graph) + static_cast<double>(seeds.size()) * sizeof(std::pair<int64_t, float>);
            // The release decision counts the first step's input: the graph plus one pair per
            // seed, which is 16 bytes on common 64-bit ABIs. Example: 1,000 seeds on a graph of
            // 11,200 bytes weigh 27,200.
            py::Released released(py::worth_releasing(first_step));
            PropagationGate pace{released};
            // The gate is a plain function pointer plus a context pointer to `pace`, so the graph
            // code calls back between steps without knowing binding types. `pace` is a local of
            // this lambda and outlives the call.
            const graph::StepGate gate{&PropagationGate::proceed, &pace};
            std::optional<graph::ScoreList> scores = graph::propagate_activation(graph, seeds, params, parallelism, gate);
            // The explicit cast gives both returns the type PyObject*, which the lambda's deduced
            // return type needs. A failed restore and an empty result both end in nullptr.
            if (!released.restore_for_read() || !scores) return static_cast<PyObject*>(nullptr);
            return scores_to_dict(*scores);
        });
}

// Saving only reads the graph: it is held shared, so propagations may run
// meanwhile and writers wait until the file is written.
PyObject* cge_save_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda takes the graph as const GraphStore&, because saving only reads it.
    return py::call_fastcall<GraphObject>(kSaveSnapshot, self, args, nargs, kwnames,
                                         [](const GraphStore& graph, const py::FilePath& path) -> PyObject* {
                                             // I/O: always without the interpreter lock (see the index's saves).
                                             py::Released released(true);
                                             Status saved = snapshot::save_graph_snapshot(path, graph);
                                             if (!released.restore()) return nullptr;
                                             // The status becomes None or an OSError with the save
                                             // prefix only after the lock is back, since raising a
                                             // Python exception needs it.
                                             return py::result(std::move(saved), kSaveSnapshot.family);
                                         });
}

// A static method: `self` is the class or an instance and is not used.
// Pickling and copying: the snapshot's bytes (bindings/pickling.cpp).
PyObject* cge_reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(kReduce, self, args, nargs, kwnames,
                                         [](const GraphStore& graph, int64_t protocol) {
                                             // The graph is turned into a snapshot image and
                                             // passed with a default SharedSections. Its mask of 0
                                             // shares no section, so every section goes out as a
                                             // copy.
                                             return reduce_image(snapshot::graph_image(graph), protocol);
                                         });
}

PyObject* cge_load_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kLoadSnapshot, nullptr, args, nargs, kwnames,
                                   [](const py::FilePath& path) -> PyObject* {
                                       // Reading the file runs without the interpreter lock. The
                                       // result is inspected only after the lock is restored.
                                       py::Released released(true);
                                       Result<GraphStore> graph = snapshot::load_graph_snapshot(path);
                                       if (!released.restore_for_read()) return nullptr;
                                       if (!graph) return py::raise_family(kLoadSnapshot.family, graph.error());
                                       // The loaded GraphStore is moved into a new instance of
                                       // this class. A load error is raised with the load prefix
                                       // instead.
                                       return py::new_instance(cls, GraphObject(std::move(graph.value())));
                                   });
}

// Every argument is checked before the graph is read.
PyObject* cge_personalized_pagerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(
        kPageRank, self, args, nargs, kwnames,
        [](const GraphStore& graph, const std::vector<std::pair<int64_t, double>>& seeds,
           py::Omittable<double> damping, py::Omittable<int64_t> iterations,
           py::Omittable<double> tolerance) -> PyObject* {
            // The seed loop rejects NaN, infinities and negatives as soon as it meets them, and
            // records whether any weight is positive. Example: [(1, 0.0), (2, 0.0)] passes every
            // test in the loop but fails the all-zero check below.
            bool any_weight = false;
            for (const auto& entry : seeds) {
                const double weight = entry.second;
                if (!std::isfinite(weight) || weight < 0.0) {
                    PyErr_SetString(PyExc_ValueError, "种子权重必须是有限的非负数");
                    return nullptr;
                }
                any_weight |= weight > 0.0;
            }
            if (!any_weight) {
                PyErr_SetString(PyExc_ValueError, "种子权重不能全为 0");
                return nullptr;
            }
            graph::PageRankParams params;
            // The negated range test also rejects NaN, for which every comparison is false. 1.0
            // itself is excluded.
            params.damping = damping.value.value_or(params.damping);
            if (!(params.damping >= 0.0 && params.damping < 1.0)) {
                PyErr_SetString(PyExc_ValueError, "damping 必须在 [0, 1) 之间");
                return nullptr;
            }
            // iterations is checked as a signed value before the cast, so -1 raises instead of
            // becoming a huge unsigned count.
            const int64_t count = iterations.value.value_or(static_cast<int64_t>(params.iterations));
            if (count < 1) {
                PyErr_SetString(PyExc_ValueError, "iterations 必须至少为 1");
                return nullptr;
            }
            params.iterations = static_cast<uint64_t>(count);
            // tolerance has only a lower bound: NaN fails the test, while positive infinity
            // passes.
            params.tolerance = tolerance.value.value_or(params.tolerance);
            if (!(params.tolerance >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "tolerance 必须是非负数");
                return nullptr;
            }

            graph::Parallelism parallelism;
            parallelism.use_shared_pool = true;
            // As a propagation: without the interpreter lock when long, the
            // engine held shared throughout.
            py::Released released(py::worth_releasing(graph_bytes(graph)));
            PropagationGate pace{released};
            const graph::StepGate gate{&PropagationGate::proceed, &pace};
            std::optional<graph::PageRankScores> scores =
                graph::personalized_pagerank(graph, seeds, params, parallelism, gate);
            if (!released.restore_for_read() || !scores) return nullptr;
            return scores_to_dict(*scores);
        });
}

// Every pair is converted and `amount` checked before the first change.
PyObject* cge_reinforce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(
        kReinforce, self, args, nargs, kwnames,
        [](GraphObject& graph, const std::vector<py::Pair<int64_t, int64_t>>& pairs, float amount) -> PyObject* {
            // The negated test rejects NaN. Both 0 and 1 are allowed.
            if (!(amount >= 0.0f && amount <= 1.0f)) {
                PyErr_SetString(PyExc_ValueError, "amount 必须在 [0, 1] 之间");
                return nullptr;
            }
            // The converted py::Pair values are copied into std::pair, the form that
            // reinforce_record and graph.reinforce take, before anything is journaled.
            std::vector<std::pair<int64_t, int64_t>> ends(pairs.size());
            for (size_t i = 0; i < pairs.size(); ++i) ends[i] = {pairs[i].first, pairs[i].second};
            return journaled(graph.directory.get(), [&] { return store::reinforce_record(ends, amount); },
                             [&]() -> PyObject* {
                                 // Two node lookups are counted per pair. Example: 100 pairs weigh
                                 // 100 * 2 * 32 = 6,400 bytes.
                                 py::Released released(
                                     py::worth_releasing(static_cast<double>(ends.size()) * 2 * kBytesPerNode));
                                 graph.reinforce(ends, amount);
                                 if (!released.restore()) return nullptr;
                                 return py::none();
                             });
        });
}

PyObject* cge_decay_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<GraphObject>(
        kDecayEdges, self, args, nargs, kwnames, [](GraphObject& graph, float factor, double floor) -> PyObject* {
            // factor is a float in [0, 1] and floor a non-negative double. NaN fails both negated
            // tests, and both checks come before any record is built.
            if (!(factor >= 0.0f && factor <= 1.0f)) {
                PyErr_SetString(PyExc_ValueError, "factor 必须在 [0, 1] 之间");
                return nullptr;
            }
            if (!(floor >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "floor 必须是非负数");
                return nullptr;
            }
            return journaled(graph.directory.get(), [&] { return store::decay_edges_record(factor, floor); },
                             [&]() -> PyObject* {
                                 // Decay may touch every edge, so the whole graph is weighed. The
                                 // count that decay_edges returns goes back as a Python int.
                                 py::Released released(py::worth_releasing(graph_bytes(graph)));
                                 const auto removed = static_cast<uint64_t>(graph.decay_edges(factor, floor));
                                 if (!released.restore()) return nullptr;
                                 return py::built(py::to_python(removed));
                             });
        });
}

// There is no receiver: open is registered with METH_STATIC, and its wrapper passes nullptr as
// self.
const Entry<3> kOpen{
    .params = {"CognitiveGraphEngine.open()", {"directory", "sync", "read_only"}, 1, 1},
    .family = {&PyExc_OSError, "打开存储失败: "},
};
const Entry<0> kCheckpoint{
    .params = {"CognitiveGraphEngine.checkpoint()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "检查点失败: "},
};
// sync has no .access, unlike checkpoint, close and refresh, which take the engine exclusively.
const Entry<0> kSync{
    .params = {"CognitiveGraphEngine.sync()", {}},
    .receiver = &cls,
    .family = {&PyExc_OSError, "同步失败: "},
};
const Entry<0> kClose{
    .params = {"CognitiveGraphEngine.close()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "关闭失败: "},
};
const Entry<0> kRefresh{
    .params = {"CognitiveGraphEngine.refresh()", {}},
    .receiver = &cls,
    .access = Access::Exclusive,
    .family = {&PyExc_OSError, "刷新失败: "},
};

// A static method: `self` is the class or an instance and is not used.
PyObject* cge_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(
        kOpen, nullptr, args, nargs, kwnames,
        [](const py::FilePath& directory, const std::optional<py::Truth>& sync, py::Truth read_only) -> PyObject* {
            // When sync is omitted it defaults to true. read_only is passed as given.
            const store::StoreOptions options{.sync = sync ? sync->value : true, .read_only = read_only.value};
            // Opening the directory runs without the interpreter lock. The result is checked only
            // after the lock is restored.
            py::Released released(true);
            Result<store::OpenedGraph> opened = store::open_graph_store(directory, options);
            if (!released.restore_for_read()) return nullptr;
            if (!opened) return py::raise_family(kOpen.family, opened.error());
            GraphObject graph(std::move(opened.value().graph));
            // The directory is moved into a new unique_ptr after the graph has been moved out of
            // the same OpenedGraph. cge_open is the only wrapper here that attaches a store
            // directory.
            graph.directory = std::make_unique<store::StoreDirectory>(std::move(opened.value().directory));
            return py::new_instance(cls, std::move(graph));
        });
}

PyObject* cge_checkpoint(PyObject* self, PyObject*) {
    return py::call_noargs<GraphObject>(kCheckpoint, self, [](GraphObject& graph) {
        // store_operation receives the directory pointer and the checkpoint prefix. The lambda
        // passes both the graph and the directory to store::checkpoint_graph_store.
        return store_operation(graph.directory.get(), kCheckpoint.family, [&](store::StoreDirectory& directory) {
            return store::checkpoint_graph_store(graph, directory);
        });
    });
}

PyObject* cge_sync(PyObject* self, PyObject*) {
    return py::call_noargs<GraphObject>(kSync, self, [](GraphObject& graph) {
        // Only the directory is used; the graph is not handed to sync.
        return store_operation(graph.directory.get(), kSync.family,
                               [](store::StoreDirectory& directory) { return directory.sync(); });
    });
}

PyObject* cge_close(PyObject* self, PyObject*) {
    return py::call_noargs<GraphObject>(kClose, self, [](GraphObject& graph) {
        // As with sync, only the directory is closed. Unlike sync, this entry holds the engine
        // exclusively.
        return store_operation(graph.directory.get(), kClose.family,
                               [](store::StoreDirectory& directory) { return directory.close(); });
    });
}

PyObject* cge_refresh(PyObject* self, PyObject*) {
    return py::call_noargs<GraphObject>(kRefresh, self, [](GraphObject& graph) {
        // store::refresh_graph_store receives both the graph and its directory, with the engine
        // held exclusively as kRefresh asks.
        return store_operation(graph.directory.get(), kRefresh.family, [&](store::StoreDirectory& directory) {
            return store::refresh_graph_store(graph, directory);
        });
    });
}

// Each docstring puts the signature before the "--" line, the form CPython reads into
// __text_signature__. The empty entry at the end is the sentinel that ends the table.
PyMethodDef methods[] = {
    py::fastcall_method("configure", cge_configure,
                        "configure($self, max_active_nodes, max_fan_out)\n--\n\n配置引擎参数"),
    py::fastcall_method("batch_add_connections", cge_batch_add_connections,
                        "batch_add_connections($self, connections)\n--\n\n批量添加连接关系 (带自动剪枝)"),
    py::fastcall_method("add_single_edge", cge_add_single_edge,
                        "add_single_edge($self, src, tgt, weight)\n--\n\n"),
    py::noargs_method("get_manifest", cge_get_manifest,
                      "get_manifest($self)\n--\n\n获取引擎技术清单 (用于诊断与合规性检查)"),
    py::noargs_method("clear_graph", cge_clear_graph, "clear_graph($self)\n--\n\n"),
    py::fastcall_method("remove_nodes", cge_remove_nodes, "remove_nodes($self, ids)\n--\n\n删除节点"),
    py::fastcall_method("get_edges", cge_get_edges, "get_edges($self, ids)\n--\n\n获取边"),
    py::fastcall_method("propagate_activation", cge_propagate_activation,
                        "propagate_activation($self, initial_scores, steps=1, decay=0.5, min_threshold=0.01, "
                        "max_active_nodes_per_layer=10000)\n--\n\n"
                        "执行激活扩散计算 (带稳定性剪枝和并行优化)\n"
                        "\n"
                        "优化策略：\n"
                        "1. 动态阈值截断 (Dynamic Pruning): 每轮扩散仅保留能量最高的 Top-N 节点\n"
                        "2. 能量衰减 (Decay): 防止能量无限发散\n"
                        "3. 并行计算: 基于数据并行工作线程池的并行归约 (Parallel Reduction)"),
    py::fastcall_method("save_snapshot", cge_save_snapshot, "save_snapshot($self, path)\n--\n\n保存快照"),
    py::fastcall_method("load_snapshot", cge_load_snapshot, "load_snapshot(path)\n--\n\n加载快照", METH_STATIC),
    py::fastcall_method("__reduce_ex__", cge_reduce_ex, "__reduce_ex__($self, protocol)\n--\n\n"),
    py::fastcall_method("personalized_pagerank", cge_personalized_pagerank,
                        "personalized_pagerank($self, seeds, damping=0.85, iterations=30, tolerance=1e-10)\n--\n\n"
                        "个性化 PageRank"),
    py::fastcall_method("reinforce", cge_reinforce, "reinforce($self, pairs, amount)\n--\n\n强化连接"),
    py::fastcall_method("decay_edges", cge_decay_edges, "decay_edges($self, factor, floor)\n--\n\n衰减连接"),
    py::fastcall_method("open", cge_open, "open(directory, *, sync=True, read_only=False)\n--\n\n打开持久化图目录",
                        METH_STATIC),
    py::noargs_method("checkpoint", cge_checkpoint, "checkpoint($self)\n--\n\n写入检查点"),
    py::noargs_method("sync", cge_sync, "sync($self)\n--\n\n同步日志"),
    py::noargs_method("close", cge_close, "close($self)\n--\n\n关闭存储"),
    py::noargs_method("refresh", cge_refresh, "refresh($self)\n--\n\n刷新"),
    {},
};

}  // namespace

// The instance size and deallocator are for py::Instance<GraphObject>, the type that cge_new,
// load_snapshot and open create. The signature "()" matches kNew's empty parameter list.
py::ClassBinding cognitive_graph_engine_class{
    .name = "CognitiveGraphEngine",
    .signature = "()",
    .body =
        "认知图谱引擎 (动态类 CSR 模拟优化版)\n"
        "\n"
        "该引擎目前采用动态邻接表模拟 CSR (Simulated CSR) 结构，以平衡“实时写入灵活性”与“图遍历性能”。\n"
        "标准的静态 CSR 矩阵在写入新关联时需要重建整个索引，而此模拟版本支持 O(1) 的动态关联添加。\n"
        "仅当数据量达到万亿级且趋于静态时，系统才会考虑塌缩为标准 CSR。",
    .basicsize = sizeof(py::Instance<GraphObject>),
    .dealloc = py::dealloc_instance<GraphObject>,
    .constructor = cge_new,
    .methods = methods,
};

}  // namespace tovi::bindings
