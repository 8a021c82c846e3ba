"""Associative recall: the memories closest to a question, and the ones tied
to them in the memory graph, in one exact call.

Run after building:
    python examples/associative_recall.py
"""

import tovi_memory_core as core

# Five memories as 3-dimensional embeddings (real ones have hundreds of dimensions).
memories = core.SemanticVectorIndex(3, 0)
memories.insert_anchors(
    [1, 2, 3, 4, 5],
    [[1.0, 0.1, 0.0],    # 1: likes green tea
     [0.9, 0.3, 0.1],    # 2: bought a tea set in Kyoto
     [-0.2, 0.3, 1.0],   # 3: the Kyoto trip in April
     [0.0, 0.1, 1.0],    # 4: the dentist on Monday
     [0.1, 0.0, 0.9]],   # 5: a meeting moved to Tuesday
    descriptions=["likes green tea", "tea set from Kyoto", "Kyoto trip", "dentist", "meeting"],
)

# The memory graph: the tea set belongs to the trip.
graph = core.CognitiveGraphEngine()
graph.batch_add_connections([(2, 3, 0.9), (4, 5, 0.3)])

question = [1.0, 0.2, 0.0]  # "what tea did I like?"
plain = [hit[0] for hit in memories.recall(question, 3)]
print("recall:", plain)
assert 3 not in plain

# The two best memories seed the graph; the trip, far from the question by its
# own vector, is lifted by its tie to the tea set.
hits = memories.associative_recall(question, 3, graph, seed_count=2, association=1.0)
for memory_id, final, score, _r, _importance, _c, activation in hits:
    print(f"memory {memory_id}: final {final:.3f} = score {score:.3f} + activation {activation:.3f}")
assert [hit[0] for hit in hits] == [2, 1, 3]
assert hits[2][6] > 0.0  # reached through the graph only
