"""The module object, its registration and the static shape of the classes."""

import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import tovi_memory_core as core

CLASSES = ["CognitiveGraphEngine", "SemanticVectorIndex", "TextSanitizer", "EngineManifest"]


def test_all_lists_registration_order():
    assert core.__all__ == CLASSES + ["sanitize_text_content", "set_thread_count", "get_thread_count",
                                      "set_search_pruning", "get_search_pruning"]


def test_version_is_the_package_version():
    # pyproject.toml holds the one version; the module is not always installed
    # with metadata (a development build is imported from its build folder).
    import pathlib
    import re
    text = (pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text(encoding="utf-8")
    assert core.__version__ == re.search(r'^version = "([^"]+)"$', text, re.M).group(1)
    assert "__version__" not in core.__all__


def test_module_docstring_is_one_line_title():
    assert core.__doc__.startswith("Tovi ") and core.__doc__.endswith("Core Python 模块入口")
    assert "\n" not in core.__doc__


def test_reimport_returns_the_same_module():
    # The initialisation function runs again and must hand back the same object.
    script = textwrap.dedent(
        """
        import sys, tovi_memory_core as first
        engine_type = first.CognitiveGraphEngine
        del sys.modules["tovi_memory_core"]
        import tovi_memory_core as second
        assert first is second, (first, second)
        assert second.CognitiveGraphEngine is engine_type
        assert second.__all__.count("SemanticVectorIndex") == 1, second.__all__
        print("same")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "same"


def test_sub_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    assert hasattr(testcapi, "run_in_subinterp")
    script = textwrap.dedent(
        """
        import _testcapi, tovi_memory_core
        code = (
            "try:\\n"
            "    import tovi_memory_core\\n"
            "except ImportError as e:\\n"
            "    print('refused:', e)\\n"
        )
        _testcapi.run_in_subinterp(code)
        print(tovi_memory_core.SemanticVectorIndex(2, 0).size())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    lines = out.stdout.strip().splitlines()
    assert lines[0].startswith("refused:") and "sub-interpreters" in lines[0]
    assert lines[1] == "0"  # the first interpreter keeps working


@pytest.mark.parametrize("name", CLASSES)
def test_class_options(name):
    cls = getattr(core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def make_instances():
    return [
        core.CognitiveGraphEngine(),
        core.SemanticVectorIndex(3, 0),
        core.TextSanitizer(),
        core.CognitiveGraphEngine().get_manifest(),
    ]


@pytest.mark.parametrize("index", range(4), ids=CLASSES)
def test_instances_have_no_dict_and_no_weakrefs(index):
    obj = make_instances()[index]
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj and obj != make_instances()[index]
    assert hash(obj) == hash(obj)


def test_engine_manifest_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        core.EngineManifest()


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        ("SemanticVectorIndex", "(dim, _capacity)", "语义向量索引"),
        ("TextSanitizer", "()", None),
        ("CognitiveGraphEngine", "()", None),
        ("EngineManifest", None, "引擎元数据信息"),
    ],
)
def test_class_docstrings_and_signatures(cls, signature, doc):
    c = getattr(core, cls)
    assert c.__text_signature__ == signature
    if doc is not None:
        assert c.__doc__ == doc
    assert "\n--\n" not in c.__doc__


def test_multi_line_class_docstrings():
    assert core.TextSanitizer.__doc__.split("\n")[0] == "文本清洗器"
    assert len(core.TextSanitizer.__doc__.split("\n")) == 2
    doc = core.CognitiveGraphEngine.__doc__.split("\n")
    assert len(doc) == 5 and doc[0] == "认知图谱引擎 (动态类 CSR 模拟优化版)" and doc[1] == ""
    assert doc[4] == "仅当数据量达到万亿级且趋于静态时，系统才会考虑塌缩为标准 CSR。"


METHODS = [
    ("SemanticVectorIndex", "insert_vector", "($self, id, vector)", "插入单个向量"),
    ("SemanticVectorIndex", "batch_insert_vectors", "($self, ids, vectors)", "批量插入向量"),
    ("SemanticVectorIndex", "search_similar_vectors", "($self, vector, k)", "搜索相似向量"),
    ("SemanticVectorIndex", "batch_search_similar_vectors", "($self, queries, k)", "批量搜索相似向量"),
    ("SemanticVectorIndex", "persist_index", "($self, path)", "持久化索引到磁盘"),
    ("SemanticVectorIndex", "load_index", "(path, dim)", "从磁盘加载索引"),
    ("SemanticVectorIndex", "size", "($self)", None),
    ("SemanticVectorIndex", "capacity", "($self)", None),
    ("CognitiveGraphEngine", "configure", "($self, max_active_nodes, max_fan_out)", "配置引擎参数"),
    ("CognitiveGraphEngine", "batch_add_connections", "($self, connections)", "批量添加连接关系 (带自动剪枝)"),
    ("CognitiveGraphEngine", "add_single_edge", "($self, src, tgt, weight)", None),
    ("CognitiveGraphEngine", "get_manifest", "($self)", "获取引擎技术清单 (用于诊断与合规性检查)"),
    ("CognitiveGraphEngine", "clear_graph", "($self)", None),
    ("SemanticVectorIndex", "remove_vectors", "($self, ids)", "删除向量"),
    ("SemanticVectorIndex", "insert_anchors",
     "($self, ids, vectors, descriptions=None, importances=None, tags=None, times=None)",
     "批量插入锚点"),
    ("SemanticVectorIndex", "get_anchors", "($self, ids)", "获取锚点"),
    ("SemanticVectorIndex", "search_among", "($self, vector, k, ids)", "在指定 ID 中搜索相似向量"),
    ("SemanticVectorIndex", "batch_search_among", "($self, queries, k, ids)", "在指定 ID 中批量搜索相似向量"),
    ("SemanticVectorIndex", "save_snapshot", "($self, path)", "保存快照"),
    ("SemanticVectorIndex", "load_snapshot", "(path, mmap=False)", "加载快照"),
    ("SemanticVectorIndex", "get_anchor_times", "($self, ids)", "获取锚点时间"),
    ("SemanticVectorIndex", "touch", "($self, ids, now=None)", "记录访问"),
    ("SemanticVectorIndex", "recall", "($self, query, k, *, now=None, relevance=1.0, importance=0.0, recency=0.0, "
     "half_life=86400.0, among=None, tag=None, touch=False)", "回忆"),
    ("SemanticVectorIndex", "batch_recall", "($self, queries, k, *, now=None, relevance=1.0, importance=0.0, "
     "recency=0.0, half_life=86400.0, among=None, tag=None, touch=False)", "批量回忆"),
    ("SemanticVectorIndex", "associative_recall", "($self, query, k, graph, *, seed_count=10, spread_steps=2, "
     "spread_decay=0.5, spread_threshold=0.01, association=0.5, now=None, relevance=1.0, importance=0.0, "
     "recency=0.0, half_life=86400.0, among=None, tag=None, touch=False)", "联想回忆"),
    ("SemanticVectorIndex", "batch_associative_recall", "($self, queries, k, graph, *, seed_count=10, "
     "spread_steps=2, spread_decay=0.5, spread_threshold=0.01, association=0.5, now=None, relevance=1.0, "
     "importance=0.0, recency=0.0, half_life=86400.0, among=None, tag=None, touch=False)", "批量联想回忆"),
    ("SemanticVectorIndex", "open", "(directory, dim, *, sync=True, read_only=False)", "打开持久化索引目录"),
    ("CognitiveGraphEngine", "open", "(directory, *, sync=True, read_only=False)", "打开持久化图目录"),
    *[(cls, name, "($self)", doc) for cls in ("SemanticVectorIndex", "CognitiveGraphEngine")
      for name, doc in [("checkpoint", "写入检查点"), ("sync", "同步日志"), ("close", "关闭存储"), ("refresh", "刷新")]],
    ("CognitiveGraphEngine", "remove_nodes", "($self, ids)", "删除节点"),
    ("CognitiveGraphEngine", "get_edges", "($self, ids)", "获取边"),
    ("CognitiveGraphEngine", "save_snapshot", "($self, path)", "保存快照"),
    ("CognitiveGraphEngine", "load_snapshot", "(path)", "加载快照"),
    ("CognitiveGraphEngine", "personalized_pagerank", "($self, seeds, damping=0.85, iterations=30, tolerance=1e-10)",
     "个性化 PageRank"),
    ("CognitiveGraphEngine", "reinforce", "($self, pairs, amount)", "强化连接"),
    ("CognitiveGraphEngine", "decay_edges", "($self, factor, floor)", "衰减连接"),
    ("TextSanitizer", "sanitize", "($self, text)", "净化文本：移除 Base64 图片数据"),
]


@pytest.mark.parametrize("cls, method, signature, doc", METHODS)
def test_method_signatures_and_docstrings(cls, method, signature, doc):
    m = getattr(getattr(core, cls), method)
    assert m.__text_signature__ == signature
    assert m.__doc__ == doc


def test_method_table_order():
    names = [n for n in vars(core.SemanticVectorIndex) if not n.startswith("__")]
    assert names == ["insert_vector", "batch_insert_vectors", "search_similar_vectors",
                     "batch_search_similar_vectors", "persist_index", "load_index", "size", "capacity",
                     "remove_vectors", "insert_anchors", "get_anchors", "search_among", "batch_search_among",
                     "save_snapshot", "load_snapshot", "get_anchor_times", "touch", "recall", "batch_recall",
                     "dimension", "open", "checkpoint", "sync", "close", "refresh",
                     "associative_recall", "batch_associative_recall"]
    names = [n for n in vars(core.CognitiveGraphEngine) if not n.startswith("__")]
    assert names == ["configure", "batch_add_connections", "add_single_edge", "get_manifest", "clear_graph",
                     "remove_nodes", "get_edges", "propagate_activation", "save_snapshot", "load_snapshot",
                     "personalized_pagerank", "reinforce", "decay_edges", "open", "checkpoint", "sync", "close",
                     "refresh"]


def test_propagate_activation_signature_shows_defaults():
    sig = inspect.signature(core.CognitiveGraphEngine.propagate_activation)
    assert str(sig) == ("(self, /, initial_scores, steps=1, decay=0.5, min_threshold=0.01, "
                        "max_active_nodes_per_layer=10000)")
    lines = core.CognitiveGraphEngine.propagate_activation.__doc__.split("\n")
    assert lines[0] == "执行激活扩散计算 (带稳定性剪枝和并行优化)" and lines[1] == ""
    assert lines[5].startswith("3. 并行计算: ") and len(lines) == 6


def test_load_index_is_static():
    assert isinstance(inspect.getattr_static(core.SemanticVectorIndex, "load_index"), staticmethod)


def test_module_function():
    f = core.sanitize_text_content
    assert f.__module__ == "tovi_memory_core"
    assert f.__self__ is core
    assert f.__name__ == "sanitize_text_content"
    assert f.__text_signature__ == "(text)"
    assert f.__doc__ == "模块级辅助函数：清洗文本内容"
