"""An independent model of the graph engine in Python, for tests.

Edge lists, keep-the-stronger, pruning and propagation follow the engine's
documented rules, with float32 rounding after every operation (numpy float32
scalars). Propagation adds each target's contributions from 0.0 in the order
of the active list (nodes in the order their ids first entered the graph, each
node's edges in list order) and cuts the active list to the highest scores,
ties going to the smaller id.
"""

import numpy as np

F32 = np.float32
MAX_SCORE = F32(2.0)


def quantize(weight):
    with np.errstate(all="ignore"):
        w = F32(weight)
    if w < 0:
        w = F32(0.0)
    if w > 1:
        w = F32(1.0)
    product = w * F32(65535.0)
    if product < 0:
        product = F32(0.0)
    if product > 65535:
        product = F32(65535.0)
    if product != product:
        return 0
    return int(product)  # truncation toward zero


def dequantize(q):
    return F32(q) / F32(65535.0)


class GraphModel:
    def __init__(self, max_fan_out=20):
        self.adj = {}
        self.order = {}  # id -> rank of first appearance
        self.max_fan_out = max_fan_out

    def _see(self, node):
        self.order.setdefault(node, len(self.order))

    def _insert(self, source, target, q):
        edges = self.adj.setdefault(source, [])
        for edge in edges:
            if edge[0] == target:
                edge[1] = max(edge[1], q)
                return
        edges.append([target, q])

    def add_single_edge(self, source, target, weight):
        self._see(source)
        self._see(target)
        self._insert(source, target, quantize(weight))

    def batch_add_connections(self, connections):
        for a, b, _ in connections:
            self._see(a)
            self._see(b)
        for a, b, w in connections:
            q = quantize(w)
            self._insert(a, b, q)
            self._insert(b, a, q)
        for edges in self.adj.values():
            self._cut(edges)

    def _cut(self, edges):
        if len(edges) > self.max_fan_out:
            edges.sort(key=lambda edge: -edge[1])  # stable
            del edges[self.max_fan_out:]

    def reinforce(self, pairs, amount):
        """Each pair's edges both ways become w + amount * (1 - w), rounded to
        float32 at every step and stored by quantisation (created from
        `amount` when missing); then the lists of the pairs' nodes are cut."""
        amount = F32(amount)
        for a, b in pairs:
            self._see(a)
            self._see(b)
        for a, b in pairs:
            for source, target in {(a, b), (b, a)}:
                edges = self.adj.setdefault(source, [])
                for edge in edges:
                    if edge[0] == target:
                        w = dequantize(edge[1])
                        edge[1] = quantize(w + amount * (F32(1.0) - w))
                        break
                else:
                    edges.append([target, quantize(amount)])
        for node in {n for pair in pairs for n in pair}:
            self._cut(self.adj[node])

    def decay_edges(self, factor, floor):
        """Every stored weight becomes the quantisation of w * factor; edges
        whose new weight is below `floor` go. Returns how many went."""
        factor = F32(factor)
        removed = 0
        for edges in self.adj.values():
            decayed = [[target, quantize(dequantize(q) * factor)] for target, q in edges]
            kept = [edge for edge in decayed if float(dequantize(edge[1])) >= floor]
            removed += len(edges) - len(kept)
            edges[:] = kept
        return removed

    def pagerank(self, seeds, damping=0.85, iterations=30, tolerance=1e-10):
        """Personalized PageRank with numpy float64 arrays over the nodes in
        their order of first appearance (sums in numpy's own order)."""
        nodes = sorted(self.order, key=self.order.get)
        index = {node: i for i, node in enumerate(nodes)}
        n = len(nodes)
        s = np.zeros(n)
        for node, weight in seeds.items():
            if node in index:
                s[index[node]] = weight
        if s.sum() == 0:
            return {}
        s /= s.sum()
        sources, targets, q = [], [], []
        for node, edges in self.adj.items():
            for target, weight in edges:
                sources.append(index[node])
                targets.append(index[target])
                q.append(weight)
        sources, targets, q = np.array(sources, dtype=np.int64), np.array(targets, dtype=np.int64), np.array(q, float)
        totals = np.bincount(sources, weights=q, minlength=n)
        dangling = totals == 0
        share = np.divide(q, totals[sources], out=np.zeros_like(q), where=q > 0)
        p = s.copy()
        for _ in range(iterations):
            spread = np.bincount(targets, weights=share * p[sources], minlength=n)
            following = (1 - damping) * s + damping * (spread + p[dangling].sum() * s)
            change = np.abs(following - p).sum()
            p = following
            if change < tolerance:
                break
        return {node: float(p[i]) for i, node in enumerate(nodes) if p[i] > 0}

    def clear_graph(self):
        self.adj, self.order = {}, {}

    def remove_nodes(self, ids):
        """Strikes out the nodes and every edge to them; the others keep their
        relative order of first appearance. Returns the edges removed."""
        gone = {node for node in ids if node in self.order}
        removed = sum(len(self.adj.pop(node, ())) for node in gone)
        for edges in self.adj.values():
            kept = [edge for edge in edges if edge[0] not in gone]
            removed += len(edges) - len(kept)
            edges[:] = kept
        survivors = sorted((node for node in self.order if node not in gone), key=self.order.get)
        self.order = {node: rank for rank, node in enumerate(survivors)}
        return removed

    def edges(self, ids):
        """(source, target, weight) of each node's edges, nodes as given."""
        return [(node, target, float(dequantize(q))) for node in ids for target, q in self.adj.get(node, ())]

    def propagate(self, seeds, steps, decay, min_threshold, layer_limit=10000):
        decay, threshold = F32(decay), F32(min_threshold)
        half = F32(0.5) * threshold
        scores = {node: F32(score) for node, score in seeds.items()}
        unknown = {node: i for i, node in enumerate(n for n in seeds if n not in self.order)}

        def rank(node):
            return self.order[node] if node in self.order else len(self.order) + unknown[node]

        with np.errstate(all="ignore"):
            for _ in range(steps):
                active = sorted((n for n, s in scores.items() if s >= threshold), key=rank)
                if len(active) > layer_limit:
                    kept = set(sorted(active, key=lambda n: (-scores[n], n))[:layer_limit])
                    active = [n for n in active if n in kept]
                if not active:
                    break
                sums = {}
                for node in active:
                    score = scores[node]
                    for target, q in self.adj.get(node, ()):
                        energy = (score * dequantize(q)) * decay
                        if energy >= half:
                            sums[target] = sums.get(target, F32(0.0)) + energy
                for target, energy in sums.items():
                    total = scores.get(target, F32(0.0)) + energy
                    scores[target] = total if total < MAX_SCORE else MAX_SCORE  # NaN gives 2.0
        return {node: float(score) for node, score in scores.items()}


def bits(scores):
    """A dict of scores with every float as its exact hex form (NaN included)."""
    return {node: float(score).hex() for node, score in scores.items()}
