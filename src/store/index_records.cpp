// The vector index's journal records: built from a write's arguments,
// replayed through the store's own calls.
#include "store/index_records.h"

#include <algorithm>

#include "store/payload.h"

namespace tovi::store {

namespace {

using vector_index::AnchorStore;

// Every parse failure in replay_index_record ends here, so the error names the sequence number of
// the offending record.
Error invalid_record(const RecordView& record) {
    return Error("日志记录无效: 序号 " + std::to_string(record.sequence));
}

// Reads the columns in the order insert_record writes them, and refuses a dimension other than the
// store's. The count > SIZE_MAX / dimension test keeps count * dimension from overflowing before
// it is used as an array length. Example: count 3 and dimension 4 read 12 floats.
Status replay_insert(AnchorStore& store, PayloadReader& in, const RecordView& record) {
    uint64_t count = 0, dimension = 0;
    if (!in.get(count) || !in.get(dimension) || dimension != store.dimension()) return invalid_record(record);
    std::vector<int64_t> ids;
    std::vector<float> vectors, importances;
    std::vector<double> times;
    if (!in.get_array(count, ids) || count > SIZE_MAX / dimension || !in.get_array(count * dimension, vectors) ||
        !in.get_array(count, importances) || !in.get_array(count, times)) {
        return invalid_record(record);
    }
    // The texts follow all the fixed-width columns: every description first, then every tags text.
    std::vector<std::string> descriptions(static_cast<size_t>(count)), tags(static_cast<size_t>(count));
    for (std::string& text : descriptions) {
        if (!in.get_text(text)) return invalid_record(record);
    }
    for (std::string& text : tags) {
        if (!in.get_text(text)) return invalid_record(record);
    }
    // Nothing has reached the store yet, so an invalid record still leaves it unchanged.
    if (!in.done()) return invalid_record(record);
    const auto n = static_cast<size_t>(count);
    // Row pointers index into the one flat vectors buffer, with row i starting at i * dimension,
    // and every length is the dimension. All of these local buffers outlive the insert_anchors
    // call.
    std::vector<const float*> rows(n);
    std::vector<size_t> lengths(n, static_cast<size_t>(dimension));
    for (size_t i = 0; i < n; ++i) rows[i] = vectors.data() + i * dimension;
    return store.insert_anchors(AnchorStore::NewAnchors{
        .ids = ids.data(),
        .vectors = rows.data(),
        .lengths = lengths.data(),
        .count = n,
        .descriptions = descriptions.data(),
        .importances = importances.data(),
        .tags = tags.data(),
        .times = times.data(),
    });
}

}  // namespace

// Null columns are skipped when the text bytes are summed. The reservation is 16 bytes for the
// count and the dimension, then per anchor the id, the vector, the importance, the time and 16
// bytes more, plus the text bytes.
JournalRecord insert_record(const AnchorStore::NewAnchors& anchors, uint64_t dimension) {
    const size_t count = anchors.count;
    PayloadWriter out;
    size_t text_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        if (anchors.descriptions != nullptr) text_bytes += anchors.descriptions[i].size();
        if (anchors.tags != nullptr) text_bytes += anchors.tags[i].size();
    }
    out.reserve(16 + count * (8 + dimension * sizeof(float) + 4 + 8 + 16) + text_bytes);
    out.put<uint64_t>(count);
    out.put<uint64_t>(dimension);
    out.put_array(anchors.ids, count);
    // The vectors are written back to back, which lets the replay read them as a single array of
    // count * dimension floats.
    for (size_t i = 0; i < count; ++i) out.put_array(anchors.vectors[i], static_cast<size_t>(dimension));
    // Missing columns are written as the values the store would fill in: importance 1.0, the
    // shared anchors.time, and an empty text.
    for (size_t i = 0; i < count; ++i) out.put<float>(anchors.importances ? anchors.importances[i] : 1.0f);
    for (size_t i = 0; i < count; ++i) out.put<double>(anchors.times ? anchors.times[i] : anchors.time);
    for (size_t i = 0; i < count; ++i) out.put_text(anchors.descriptions ? anchors.descriptions[i] : "");
    for (size_t i = 0; i < count; ++i) out.put_text(anchors.tags ? anchors.tags[i] : "");
    return {static_cast<uint32_t>(IndexRecord::Insert), out.take()};
}

// Layout: the count, then the ids.
JournalRecord remove_record(const int64_t* ids, size_t count) {
    PayloadWriter out;
    out.put<uint64_t>(count);
    out.put_array(ids, count);
    return {static_cast<uint32_t>(IndexRecord::Remove), out.take()};
}

// The time comes first; rows are written as uint64, so the width of size_t does not affect the
// payload.
JournalRecord touch_record(const std::vector<size_t>& rows, double now) {
    PayloadWriter out;
    out.put<double>(now);
    out.put<uint64_t>(rows.size());
    for (size_t row : rows) out.put<uint64_t>(row);
    return {static_cast<uint32_t>(IndexRecord::Touch), out.take()};
}

// A kind that matches no case falls out of the switch to the final invalid-record error.
Status replay_index_record(AnchorStore& store, const RecordView& record) {
    PayloadReader in(record.payload);
    switch (static_cast<IndexRecord>(record.kind)) {
        case IndexRecord::Insert:
            return replay_insert(store, in, record);
        case IndexRecord::Remove: {
            uint64_t count = 0;
            std::vector<int64_t> ids;
            if (!in.get(count) || !in.get_array(count, ids) || !in.done()) return invalid_record(record);
            // A mapped checkpoint's damage, found by the removal's checks.
            if (Result<size_t> removed = store.remove_ids(ids.data(), ids.size()); !removed) {
                // The removal's own error is returned as it is, not as an invalid record.
                return removed.take_error();
            }
            return Ok{};
        }
        case IndexRecord::Touch: {
            double now = 0.0;
            uint64_t count = 0;
            std::vector<uint64_t> stored;
            if (!in.get(now) || !in.get(count) || !in.get_array(count, stored) || !in.done()) {
                return invalid_record(record);
            }
            std::vector<size_t> rows(stored.begin(), stored.end());
            // adjacent_find with greater_equal finds the first pair where a >= b, so finding none
            // means the rows strictly increase and no row repeats. Example: [2, 5, 5] fails at 5,
            // 5.
            const bool in_order = std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>()) == rows.end();
            // With the rows increasing, checking only the last one against size() bounds them all;
            // an empty list passes both tests.
            if (!in_order || (!rows.empty() && rows.back() >= store.size())) return invalid_record(record);
            store.touch(rows, now);
            return Ok{};
        }
    }
    // Reached by a kind value that matches no enumerator.
    return invalid_record(record);
}

}  // namespace tovi::store
