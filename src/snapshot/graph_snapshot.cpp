// Writing a graph into the snapshot container and reading it back.
#include "snapshot/graph_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "snapshot/repeated_targets.h"

namespace tovi::snapshot {

namespace {

using graph::EdgeSpan;
using graph::GraphStore;

enum : size_t { kMaxActiveNodesField, kMaxFanOutField, kNodeCountField, kEdgeCountField, kUsedFields };
enum : size_t { kIdsSection, kSizesSection, kTargetsSection, kWeightsSection, kSectionCount };

// Runs of lists shorter than this are copied rather than given a piece: a
// piece costs 16 bytes in the image and 16 more while it is written.
constexpr size_t kMinPieceBytes = 32;

// Appends bytes to a section, extending its last piece when they follow it
// in memory.
void append(SectionData& section, const void* data, size_t size) {
    if (size == 0) return;
    const auto* bytes = static_cast<const char*>(data);
    if (!section.pieces.empty()) {
        std::string_view& last = section.pieces.back();
        if (reinterpret_cast<uintptr_t>(last.data() + last.size()) == reinterpret_cast<uintptr_t>(bytes)) {
            last = std::string_view(last.data(), last.size() + size);
            return;
        }
    }
    section.pieces.emplace_back(bytes, size);
}

// Calls visit(start, length) for each run of non-empty lists, in node order,
// that lie back to back in one pool; `start_of` picks the pool.
template <class T, class StartOf, class Visit>
void for_each_run(const GraphStore& graph, StartOf start_of, Visit visit) {
    const T* run = nullptr;
    size_t length = 0;
    for (size_t n = 0; n < graph.node_count(); ++n) {
        const EdgeSpan span = graph.edges(static_cast<uint32_t>(n));
        if (span.size == 0) continue;
        const T* start = start_of(span);
        if (run != nullptr && run + length == start) {
            length += span.size;
            continue;
        }
        if (run != nullptr) visit(run, length);
        run = start;
        length = span.size;
    }
    if (run != nullptr) visit(run, length);
}

// One pool's section: a compacted pool is one piece; after pruning and
// moves, each run is a piece or, when short, copied into one scratch buffer
// sized by a first pass.
template <class T, class StartOf>
void add_pool(Image& image, size_t section, const GraphStore& graph, StartOf start_of) {
    size_t copied = 0;
    for_each_run<T>(graph, start_of, [&](const T*, size_t length) {
        if (length * sizeof(T) < kMinPieceBytes) copied += length * sizeof(T);
    });
    char* scratch = copied == 0 ? nullptr : image.scratch.emplace_back(copied, '\0').data();
    SectionData& out = image.sections[section];
    for_each_run<T>(graph, start_of, [&](const T* run, size_t length) {
        const size_t bytes = length * sizeof(T);
        if (bytes >= kMinPieceBytes) {
            append(out, run, bytes);
            return;
        }
        std::memcpy(scratch, run, bytes);
        append(out, scratch, bytes);
        scratch += bytes;
    });
}

// Reads section i into a fresh vector of `count` elements; the caller has
// checked that the section holds exactly that many.
template <class T>
Result<std::vector<T>> read_section(SnapshotReader& reader, size_t i, uint64_t count) {
    std::vector<T> values(static_cast<size_t>(count));
    if (Status s = reader.read(i, values.data()); !s) return s.take_error();
    return values;
}

// Each target names a node, once per list.
Status check_lists(std::span<const uint32_t> sizes, std::span<const uint32_t> targets) {
    // The bounds first, in one pass the compiler vectorises; the repeats
    // then need no bounds check per edge.
    uint32_t largest = 0;
    for (uint32_t t : targets) largest = std::max(largest, t);
    if (!targets.empty() && largest >= sizes.size()) {
        return format_error("边指向不存在的节点 " + std::to_string(largest));
    }
    if (const std::optional<RepeatedTarget> repeat = find_repeated_target(sizes, targets)) {
        return format_error("节点 " + std::to_string(repeat->list) + " 的边表重复指向节点 " +
                            std::to_string(repeat->target));
    }
    return Ok{};
}

// The fields and the section lengths agree; nothing has been allocated yet.
Status check_counts(const SnapshotReader& reader) {
    if (reader.section_count() != kSectionCount) {
        return format_error("图快照应有 " + std::to_string(kSectionCount) + " 段, 实际 " +
                            std::to_string(reader.section_count()) + " 段");
    }
    const Fields& fields = reader.header().fields;
    for (size_t i = kUsedFields; i < kFieldCount; ++i) {
        if (fields[i] != 0) return format_error("保留字段 " + std::to_string(i) + " 不为 0");
    }
    const uint64_t nodes = fields[kNodeCountField];
    const uint64_t edges = fields[kEdgeCountField];
    // Within these limits the byte counts below cannot overflow.
    if (nodes > graph::kMaxNodes) return format_error("节点数 " + std::to_string(nodes) + " 超出上限");
    if (edges > graph::kMaxEdges) return format_error("边数 " + std::to_string(edges) + " 超出上限");
    if (reader.section_length(kIdsSection) != nodes * sizeof(int64_t) ||
        reader.section_length(kSizesSection) != nodes * sizeof(uint32_t)) {
        return format_error("节点段长度与节点数 " + std::to_string(nodes) + " 不符");
    }
    if (reader.section_length(kTargetsSection) != edges * sizeof(uint32_t) ||
        reader.section_length(kWeightsSection) != edges * sizeof(uint16_t)) {
        return format_error("边段长度与边数 " + std::to_string(edges) + " 不符");
    }
    return Ok{};
}

}  // namespace

Image graph_image(const GraphStore& graph) {
    Image image;
    image.sections.resize(kSectionCount);
    const std::vector<int64_t>& ids = graph.ids();
    append(image.sections[kIdsSection], ids.data(), ids.size() * sizeof(int64_t));

    const size_t nodes = graph.node_count();
    std::string& sizes = image.scratch.emplace_back(nodes * sizeof(uint32_t), '\0');
    for (size_t n = 0; n < nodes; ++n) {
        const uint32_t size = graph.edges(static_cast<uint32_t>(n)).size;
        std::memcpy(sizes.data() + n * sizeof size, &size, sizeof size);
    }
    append(image.sections[kSizesSection], sizes.data(), sizes.size());

    add_pool<uint32_t>(image, kTargetsSection, graph, [](const EdgeSpan& s) { return s.targets; });
    add_pool<uint16_t>(image, kWeightsSection, graph, [](const EdgeSpan& s) { return s.weights; });

    Fields fields{};
    fields[kMaxActiveNodesField] = graph.max_active_nodes;
    fields[kMaxFanOutField] = graph.max_fan_out;
    fields[kNodeCountField] = nodes;
    fields[kEdgeCountField] = graph.edge_count();
    image.plan(Kind::Graph, fields);
    return image;
}

Result<GraphStore> graph_from_snapshot(SnapshotReader& reader) {
    if (Status s = check_counts(reader); !s) return s.take_error();
    const Fields& fields = reader.header().fields;
    const uint64_t nodes = fields[kNodeCountField];
    const uint64_t edges = fields[kEdgeCountField];

    // The small sections first, so that most damage is found before the
    // large ones are read.
    Result<std::vector<uint32_t>> sizes = read_section<uint32_t>(reader, kSizesSection, nodes);
    if (!sizes) return sizes.take_error();
    uint64_t total = 0;
    for (uint32_t size : sizes.value()) total += size;
    if (total != edges) {
        return format_error("各节点边数之和 " + std::to_string(total) + " 与边数 " + std::to_string(edges) + " 不符");
    }
    Result<std::vector<uint32_t>> targets = read_section<uint32_t>(reader, kTargetsSection, edges);
    if (!targets) return targets.take_error();
    if (Status s = check_lists(sizes.value(), targets.value()); !s) return s.take_error();
    Result<std::vector<uint16_t>> weights = read_section<uint16_t>(reader, kWeightsSection, edges);
    if (!weights) return weights.take_error();
    Result<std::vector<int64_t>> ids = read_section<int64_t>(reader, kIdsSection, nodes);
    if (!ids) return ids.take_error();

    GraphStore graph;
    graph.max_active_nodes = fields[kMaxActiveNodesField];
    graph.max_fan_out = fields[kMaxFanOutField];
    if (!graph.restore(std::move(ids.value()), sizes.value(), std::move(targets.value()), std::move(weights.value()))) {
        return format_error("节点 ID 重复");
    }
    return graph;
}

Status save_graph_snapshot(const std::string& path, const GraphStore& graph) {
    return save_image(path, graph_image(graph));
}

Result<GraphStore> load_graph_snapshot(const std::string& path) {
    // The reader gives its failures their context already.
    Result<SnapshotReader> reader = SnapshotReader::open_file(path, Kind::Graph, false);
    if (!reader) return reader.take_error();
    Result<GraphStore> graph = graph_from_snapshot(reader.value());
    if (!graph) return Error::with_cause(kReadContext, graph.take_error());
    return graph;
}

}  // namespace tovi::snapshot
