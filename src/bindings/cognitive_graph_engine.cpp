// CognitiveGraphEngine: class table and method wrappers over the graph core.
#include "bindings/classes.h"
#include "boundary/binding.h"
#include "boundary/errors.h"

namespace tovi::bindings {

namespace {

struct GraphPlaceholder {};

PyObject* not_built(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"CognitiveGraphEngine is not built yet"}; });
}
PyObject* not_built_noargs(PyObject*, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"CognitiveGraphEngine is not built yet"}; });
}

PyMethodDef methods[] = {
    {"configure", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
     "configure($self, max_active_nodes, max_fan_out)\n--\n\n配置引擎参数"},
    {"batch_add_connections", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
     "batch_add_connections($self, connections)\n--\n\n批量添加连接关系 (带自动剪枝)"},
    {"add_single_edge", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
     "add_single_edge($self, src, tgt, weight)\n--\n\n"},
    {"get_manifest", not_built_noargs, METH_NOARGS,
     "get_manifest($self)\n--\n\n获取引擎技术清单 (用于诊断与合规性检查)"},
    {"clear_graph", not_built_noargs, METH_NOARGS, "clear_graph($self)\n--\n\n"},
    {"propagate_activation", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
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
    sizeof(py::Instance<GraphPlaceholder>),
    py::dealloc_instance<GraphPlaceholder>,
    nullptr,
    nullptr,
    methods,
    nullptr,
};

}  // namespace tovi::bindings
