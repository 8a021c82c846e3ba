"""A memory graph that learns: associations used together grow stronger,
unused ones fade, and personalized PageRank ranks memories by how closely
they are tied to what the conversation is about.

    python examples/graph_learning.py
"""

import tovi_memory_core as core

# Memories 1..6: tea, green tea, Kyoto trip, rain, umbrella, a meeting.
graph = core.CognitiveGraphEngine()
graph.batch_add_connections([
    (1, 2, 0.8),  # tea - green tea
    (2, 3, 0.4),  # green tea - Kyoto trip
    (3, 4, 0.3),  # Kyoto trip - rain
    (4, 5, 0.9),  # rain - umbrella
    (6, 1, 0.2),  # meeting - tea
])

# The user talks about tea: rank every memory by its ties to it.
ranking = graph.personalized_pagerank({1: 1.0})
for node, score in sorted(ranking.items(), key=lambda item: -item[1]):
    print(f"memory {node}: {score:.4f}")
assert max(ranking, key=ranking.__getitem__) == 1
assert abs(sum(ranking.values()) - 1.0) < 1e-12

# Green tea and the Kyoto trip came up together again: strengthen that tie
# (both directions), and tie the trip to the meeting for the first time.
graph.reinforce([(2, 3), (3, 6)], 0.5)
print(graph.get_edges([3]))

# Time passes: every tie fades by 10%, and the faintest are forgotten.
removed = graph.decay_edges(0.9, 0.25)
print(f"{removed} directed edges forgotten")
assert [target for _, target, _ in graph.get_edges([6])] == [3]  # the faint meeting-tea tie is gone

# The same question now reaches the trip more easily.
again = graph.personalized_pagerank({1: 1.0})
assert again[3] > ranking[3]
