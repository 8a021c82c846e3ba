"""Tovi C++ Core Python 模块入口"""

from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer, TypeAlias

__all__ = [
    "CognitiveGraphEngine",
    "SemanticVectorIndex",
    "TextSanitizer",
    "EngineManifest",
    "sanitize_text_content",
]

# Numbers are taken through __float__ / __index__, so numpy scalars, Decimal and
# Fraction work as well as int and float.
_Float: TypeAlias = SupportsFloat | SupportsIndex

class _NumpyArray(Protocol):
    # A numpy array, named without importing numpy (its stubs declare the
    # buffer protocol for Python 3.12 and later only).
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

# A vector: any sequence of numbers except str, or a one-dimensional array of
# floats or integers (numpy.ndarray, array.array, memoryview, bytes, bytearray).
_Vector: TypeAlias = Sequence[_Float] | Buffer | _NumpyArray

# A list of ids: any sequence of integers except str, or a one-dimensional
# integer array (numpy.ndarray, array.array, memoryview, bytes, bytearray).
_Ids: TypeAlias = Sequence[SupportsIndex] | Buffer | _NumpyArray

@final
class SemanticVectorIndex:
    """语义向量索引"""

    def __new__(cls, dim: SupportsIndex, _capacity: SupportsIndex) -> SemanticVectorIndex: ...
    def insert_vector(self, id: SupportsIndex, vector: _Vector) -> None:
        """插入单个向量"""
    def batch_insert_vectors(
        self, ids: _Ids, vectors: Sequence[_Vector] | Buffer | _NumpyArray
    ) -> None:
        """批量插入向量"""
    def search_similar_vectors(self, vector: _Vector, k: SupportsIndex) -> list[tuple[int, float]]:
        """搜索相似向量"""
    def batch_search_similar_vectors(
        self, queries: Sequence[_Vector] | Buffer | _NumpyArray, k: SupportsIndex
    ) -> list[list[tuple[int, float]]]:
        """批量搜索相似向量"""
    def remove_vectors(self, ids: _Ids) -> int:
        """删除向量"""
    def insert_anchors(
        self,
        ids: _Ids,
        vectors: Sequence[_Vector] | Buffer | _NumpyArray,
        descriptions: Sequence[str] | None = None,
        importances: Sequence[_Float] | Buffer | _NumpyArray | None = None,
        tags: Sequence[str] | None = None,
    ) -> None:
        """批量插入锚点"""
    def get_anchors(self, ids: _Ids) -> list[tuple[int, str, float, str]]:
        """获取锚点"""
    def search_among(self, vector: _Vector, k: SupportsIndex, ids: _Ids) -> list[tuple[int, float]]:
        """在指定 ID 中搜索相似向量"""
    def batch_search_among(
        self, queries: Sequence[_Vector] | Buffer | _NumpyArray, k: SupportsIndex, ids: _Ids
    ) -> list[list[tuple[int, float]]]:
        """在指定 ID 中批量搜索相似向量"""
    def persist_index(self, path: str) -> None:
        """持久化索引到磁盘"""
    @staticmethod
    def load_index(path: str, dim: SupportsIndex) -> SemanticVectorIndex:
        """从磁盘加载索引"""
    def size(self) -> int: ...
    def capacity(self) -> int: ...

@final
class CognitiveGraphEngine:
    """认知图谱引擎 (动态类 CSR 模拟优化版)"""

    def __new__(cls) -> CognitiveGraphEngine: ...
    def configure(self, max_active_nodes: SupportsIndex, max_fan_out: SupportsIndex) -> None:
        """配置引擎参数"""
    def batch_add_connections(
        self, connections: Sequence[tuple[SupportsIndex, SupportsIndex, _Float]]
    ) -> None:
        """批量添加连接关系 (带自动剪枝)"""
    def add_single_edge(self, src: SupportsIndex, tgt: SupportsIndex, weight: _Float) -> None: ...
    def get_manifest(self) -> EngineManifest:
        """获取引擎技术清单 (用于诊断与合规性检查)"""
    def clear_graph(self) -> None: ...
    def remove_nodes(self, ids: _Ids) -> int:
        """删除节点"""
    def get_edges(self, ids: _Ids) -> list[tuple[int, int, float]]:
        """获取边"""
    # steps, decay and min_threshold must be given: the defaults that
    # inspect.signature shows for them are not applied.
    def propagate_activation(
        self,
        initial_scores: dict[int, float],
        steps: SupportsIndex,
        decay: _Float,
        min_threshold: _Float,
        max_active_nodes_per_layer: SupportsIndex | None = 10000,
    ) -> dict[int, float]:
        """执行激活扩散计算 (带稳定性剪枝和并行优化)"""

@final
class EngineManifest:
    """引擎元数据信息"""

    # Obtained from CognitiveGraphEngine.get_manifest(); calling the class
    # raises TypeError("No constructor defined").
    @property
    def version(self) -> str: ...
    @property
    def fingerprint(self) -> str: ...
    @property
    def simd_support(self) -> str: ...
    @property
    def memory_layout(self) -> str: ...
    @property
    def optimization_level(self) -> str: ...

@final
class TextSanitizer:
    """文本清洗器"""

    def __new__(cls) -> TextSanitizer: ...
    def sanitize(self, text: str) -> str:
        """净化文本：移除 Base64 图片数据"""

def sanitize_text_content(text: str) -> str:
    """模块级辅助函数：清洗文本内容"""
