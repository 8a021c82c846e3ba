// CognitiveGraphEngine: class table and method wrappers over the graph core.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/classes.h"
#include "boundary/binding.h"
#include "boundary/convert.h"
#include "boundary/errors.h"
#include "boundary/py_ref.h"
#include "boundary/results.h"
#include "graph/graph_store.h"
#include "graph/manifest.h"
#include "graph/propagation.h"

namespace tovi::graph {

// A connection of batch_add_connections: a tuple (source, target, weight).
// Found by the sequence rule through argument-dependent lookup.
bool extract(PyObject* obj, Connection& out) {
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
using py::ArgSlots;
using py::Params;
using py::Receiver;

const Params<0> kNewParams{"CognitiveGraphEngine.__new__()", {}};
const Params<2> kConfigureParams{"CognitiveGraphEngine.configure()", {"max_active_nodes", "max_fan_out"}};
const Params<1> kBatchParams{"CognitiveGraphEngine.batch_add_connections()", {"connections"}};
const Params<3> kSingleEdgeParams{"CognitiveGraphEngine.add_single_edge()", {"src", "tgt", "weight"}};
const Params<5> kPropagateParams{
    "CognitiveGraphEngine.propagate_activation()",
    {"initial_scores", "steps", "decay", "min_threshold", "max_active_nodes_per_layer"},
    4};

constexpr uint64_t kDefaultLayerLimit = 10000;

PyObject* cge_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<0> slots;
        if (!py::bind(kNewParams, args, kwargs, slots)) return nullptr;
        return py::new_instance(cognitive_graph_engine_class, GraphStore());
    });
}

PyObject* cge_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<2> slots;
        if (!py::bind(kConfigureParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Exclusive);
        if (!engine) return nullptr;
        uint64_t max_active_nodes = 0, max_fan_out = 0;
        if (!py::arg("max_active_nodes", slots[0], max_active_nodes) || !py::arg("max_fan_out", slots[1], max_fan_out)) {
            return nullptr;
        }
        engine.state().max_active_nodes = max_active_nodes;
        engine.state().max_fan_out = max_fan_out;
        return py::none();
    });
}

PyObject* cge_batch_add_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<1> slots;
        if (!py::bind(kBatchParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Exclusive);
        if (!engine) return nullptr;
        std::vector<graph::Connection> connections;  // all of it before the graph is touched
        if (!py::arg("connections", slots[0], connections)) return nullptr;
        engine.state().batch_add_connections(connections);
        return py::none();
    });
}

PyObject* cge_add_single_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<3> slots;
        if (!py::bind(kSingleEdgeParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Exclusive);
        if (!engine) return nullptr;
        int64_t src = 0, tgt = 0;
        float weight = 0.0f;
        if (!py::arg("src", slots[0], src) || !py::arg("tgt", slots[1], tgt) || !py::arg("weight", slots[2], weight)) {
            return nullptr;
        }
        engine.state().add_single_edge(src, tgt, weight);
        return py::none();
    });
}

PyObject* cge_get_manifest(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Shared);
        if (!engine) return nullptr;
        return py::built(py::new_instance(engine_manifest_class, graph::make_manifest()));
    });
}

PyObject* cge_clear_graph(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Exclusive);
        if (!engine) return nullptr;
        engine.state().clear_graph();
        return py::none();
    });
}

// A dict with room for `size` entries, so it never rehashes while filled.
// The presizing call is private to the interpreter: later versions may drop
// it, and then the dict simply grows as it is filled.
PyObject* new_dict(size_t size) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
#else
    (void)size;
    return PyDict_New();
#endif
}

PyObject* scores_to_dict(const graph::ScoreList& scores) {
    py::Ref dict = py::Ref::steal(py::built(new_dict(scores.ids.size())));
    for (size_t i = 0; i < scores.ids.size(); ++i) {
        py::Ref key = py::Ref::steal(py::built(py::to_python(scores.ids[i])));
        py::Ref value = py::Ref::steal(py::built(py::to_python(scores.scores[i])));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) throw py::InternalFault{"Python API call failed"};
    }
    return dict.release();
}

PyObject* cge_propagate_activation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ArgSlots<5> slots;
        if (!py::bind(kPropagateParams, args, nargs, kwnames, slots)) return nullptr;
        Receiver<GraphStore> engine(self, cognitive_graph_engine_class, Access::Shared);
        if (!engine) return nullptr;
        std::vector<std::pair<int64_t, float>> seeds;
        graph::PropagationParams params;
        std::optional<uint64_t> layer_limit;
        if (!py::arg("initial_scores", slots[0], seeds) || !py::arg("steps", slots[1], params.steps) ||
            !py::arg("decay", slots[2], params.decay) || !py::arg("min_threshold", slots[3], params.min_threshold) ||
            !py::arg("max_active_nodes_per_layer", slots[4], layer_limit)) {
            return nullptr;
        }
        params.layer_limit = layer_limit.value_or(kDefaultLayerLimit);
        graph::Parallelism parallelism;
        parallelism.use_shared_pool = true;
        // No Python code runs from here until the result is built.
        const graph::ScoreList scores = graph::propagate_activation(engine.state(), seeds, params, parallelism);
        return scores_to_dict(scores);
    });
}

PyMethodDef methods[] = {
    {"configure", py::fastcall(cge_configure), METH_FASTCALL | METH_KEYWORDS,
     "configure($self, max_active_nodes, max_fan_out)\n--\n\n配置引擎参数"},
    {"batch_add_connections", py::fastcall(cge_batch_add_connections), METH_FASTCALL | METH_KEYWORDS,
     "batch_add_connections($self, connections)\n--\n\n批量添加连接关系 (带自动剪枝)"},
    {"add_single_edge", py::fastcall(cge_add_single_edge), METH_FASTCALL | METH_KEYWORDS,
     "add_single_edge($self, src, tgt, weight)\n--\n\n"},
    {"get_manifest", cge_get_manifest, METH_NOARGS,
     "get_manifest($self)\n--\n\n获取引擎技术清单 (用于诊断与合规性检查)"},
    {"clear_graph", cge_clear_graph, METH_NOARGS, "clear_graph($self)\n--\n\n"},
    {"propagate_activation", py::fastcall(cge_propagate_activation), METH_FASTCALL | METH_KEYWORDS,
     "propagate_activation($self, initial_scores, steps=1, decay=0.5, min_threshold=0.01, "
     "max_active_nodes_per_layer=10000)\n--\n\n"
     "执行激活扩散计算 (带稳定性剪枝和并行优化)\n"
     "\n"
     "优化策略：\n"
     "1. 动态阈值截断 (Dynamic Pruning): 每轮扩散仅保留能量最高的 Top-N 节点\n"
     "2. 能量衰减 (Decay): 防止能量无限发散\n"
     "3. 并行计算: 基于数据并行工作线程池的并行归约 (Parallel Reduction)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::ClassBinding cognitive_graph_engine_class{
    "CognitiveGraphEngine",
    "()",
    "认知图谱引擎 (动态类 CSR 模拟优化版)\n"
    "\n"
    "该引擎目前采用动态邻接表模拟 CSR (Simulated CSR) 结构，以平衡“实时写入灵活性”与“图遍历性能”。\n"
    "标准的静态 CSR 矩阵在写入新关联时需要重建整个索引，而此模拟版本支持 O(1) 的动态关联添加。\n"
    "仅当数据量达到万亿级且趋于静态时，系统才会考虑塌缩为标准 CSR。",
    sizeof(py::Instance<GraphStore>),
    py::dealloc_instance<GraphStore>,
    cge_new,
    nullptr,
    methods,
    nullptr,
};

}  // namespace tovi::bindings
