// The store behind SemanticVectorIndex: a list of anchors in insertion
// order, appended to and compacted in place when anchors are removed.
//
// Columns rather than records: the vectors sit in one row-major float matrix
// (one row of `dimension` floats per anchor) so that search streams through
// contiguous memory; ids, importances and the two texts are parallel columns.
// Anchors created by insertion carry empty texts, which cost nothing until
// some anchor of the store has a text. Every anchor also keeps when it was
// created, when it was last recalled (or touched) and how often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/copy_on_write_array.h"
#include "support/error.h"
#include "support/wall_clock.h"
#include "vector_index/compact_copy.h"
#include "vector_index/id_rows.h"
#include "vector_index/row_set.h"
#include "vector_index/tag_rows.h"

namespace tovi::vector_index {

// One anchor as it travels in and out of the store (file reader, tests).
struct IntentAnchor {
    int64_t id = 0;
    std::vector<float> vector;
    std::string description;
    float importance = 1.0f;
    std::string tags;
};

// A column of UTF-8 texts in one byte arena. Inserted anchors all carry
// empty texts, so a column holding nothing but empty texts keeps only its
// count; the end offsets appear with the first non-empty text.
class TextColumn {
public:
    void push_back(std::string_view text);
    std::string_view operator[](size_t i) const;
    size_t size() const { return count_; }
    // Room for `count` more texts of `bytes` bytes in all.
    void reserve(size_t count, size_t bytes);
    // Drops the texts of the rows in `removed` (none before `first`),
    // keeping the others in order.
    void remove(const RowSet& removed, size_t first);

    // The column as stored: the texts' bytes back to back and each text's
    // end offset (no offsets at all while every text is empty).
    std::string_view bytes() const { return bytes_; }
    const std::vector<uint64_t>& ends() const { return ends_; }
    // A column of `count` texts from those parts; false (nothing kept) when
    // they do not describe valid UTF-8 texts.
    bool assign(size_t count, std::vector<uint64_t> ends, std::string bytes);

private:
    std::string bytes_;
    std::vector<uint64_t> ends_;  // empty while every text so far is empty
    size_t count_ = 0;
};

// Raw float storage with the capacity rule the Python API reports: empty at
// first, then max(2 * capacity, 4) rows whenever an append finds it full.
// Small matrices come from realloc. From 4 MiB on the matrix has a mapping of
// its own, advised for transparent huge pages (fewer page faults while it
// fills, fewer TLB misses while search streams through it), and grows by
// remapping its pages. Either way rows never touched never become resident.
class FloatMatrix {
public:
    explicit FloatMatrix(size_t columns) : columns_(columns) {}
    ~FloatMatrix();
    FloatMatrix(FloatMatrix&& other) noexcept;
    FloatMatrix& operator=(FloatMatrix&& other) noexcept;
    FloatMatrix(const FloatMatrix&) = delete;
    FloatMatrix& operator=(const FloatMatrix&) = delete;

    size_t rows() const { return rows_; }
    size_t columns() const { return columns_; }
    size_t capacity() const { return capacity_; }
    const float* data() const { return data_; }
    float* row(size_t i) { return data_ + i * columns_; }
    const float* row(size_t i) const { return data_ + i * columns_; }

    // Appends one uninitialised row and returns it; nullptr when memory runs out.
    float* append_row();
    // Grows the capacity as appends up to `rows` rows would grow it, so that
    // those appends cannot fail; false when memory runs out.
    bool reserve_for_appends(size_t rows);
    // Drops the rows in `removed` (none before `first`), moving the later
    // rows down in order; the capacity stays.
    void remove(const RowSet& removed, size_t first);

    // `rows` uninitialised rows (the capacity as appends of them would give
    // it); nullptr when memory runs out.
    float* assign_rows(size_t rows);
    // `rows` rows read in place from memory that `owner` keeps alive (a
    // mapped file), with the capacity appends of them would give. The first
    // change copies them into memory of the matrix's own.
    void borrow(const float* data, size_t rows, std::shared_ptr<const void> owner);
    bool borrowed() const { return owner_ != nullptr; }
    // An owner that keeps the current rows alive and unchanged while it is
    // held: the matrix then borrows its own memory, and takes it back
    // without a copy when nobody else holds it by the next change.
    std::shared_ptr<const void> share();

private:
    bool grow(size_t rows);
    void release();
    // Copies borrowed rows into memory of the matrix's own; false when
    // memory runs out (the rows stay borrowed).
    bool make_owned();

    size_t columns_;
    size_t rows_ = 0;
    size_t capacity_ = 0;
    float* data_ = nullptr;
    size_t mapped_bytes_ = 0;  // 0 while data_ comes from realloc
    std::shared_ptr<const void> owner_;  // set while data_ is borrowed
    // The matrix's own memory while it is shared (see share()).
    struct Allocation;
    std::shared_ptr<Allocation> shared_;
};

class AnchorStore {
public:
    // `dimension` must not be 0 (see make_store).
    explicit AnchorStore(uint64_t dimension) : dimension_(dimension), vectors_(dimension) {}

    uint64_t dimension() const { return dimension_; }
    size_t size() const { return ids_.size(); }
    size_t capacity() const { return vectors_.capacity(); }

    int64_t id(size_t i) const { return ids_[i]; }
    const float* vector(size_t i) const { return vectors_.row(i); }
    const FloatMatrix& vectors() const { return vectors_; }
    std::string_view description(size_t i) const { return descriptions_[i]; }
    float importance(size_t i) const { return importances_[i]; }
    std::string_view tags(size_t i) const { return tags_[i]; }
    double created(size_t i) const { return created_[i]; }
    double last_access(size_t i) const { return last_access_[i]; }
    uint64_t access_count(size_t i) const { return access_counts_[i]; }

    // Checks the vector's length, normalises a copy into the store and appends
    // the anchor, created at `time`. Fails with "向量维度不匹配: 期望 {}, 实际 {}"
    // and leaves the store unchanged when the length is not `dimension`.
    Status insert_anchor(int64_t id, const float* vector, size_t length,
                         std::string_view description = {}, float importance = 1.0f,
                         std::string_view tags = {}, double time = wall_clock_seconds());

    // insert_anchor for `count` inserted anchors (empty texts, importance 1)
    // in order, all created now: vectors[i] holds lengths[i] floats. Stops at the first vector
    // of the wrong length with insert_anchor's error; the anchors before it
    // stay. Storage grows exactly as the same single appends would grow it,
    // and every stored vector has the bits insert_anchor would give it.
    Status insert_batch(const int64_t* ids, const float* const* vectors, const size_t* lengths, size_t count);

    // New anchors with their texts and importances (a null column gives ""
    // or 1.0 for every anchor). All or nothing: every vector's length is
    // checked, and room made for everything, before the first anchor goes
    // in; a wrong length fails with insert_anchor's error and changes nothing.
    struct NewAnchors {
        const int64_t* ids = nullptr;
        const float* const* vectors = nullptr;
        const size_t* lengths = nullptr;
        size_t count = 0;
        const std::string* descriptions = nullptr;
        const float* importances = nullptr;
        const std::string* tags = nullptr;
        // Each anchor's creation time, or null for `time` for every one.
        const double* times = nullptr;
        double time = wall_clock_seconds();
    };
    Status insert_anchors(const NewAnchors& anchors);

    // The rows holding one of `ids` (repeats and unknown ids allowed), each
    // once, in increasing order.
    std::vector<size_t> rows_with_ids(const int64_t* ids, size_t count) const;

    // Removes every anchor whose id is one of `ids` and returns how many were
    // removed. The rest keep their order, as if only they had been inserted;
    // the capacity stays.
    size_t remove_ids(const int64_t* ids, size_t count);

    // The increasing rows whose tags text is `tags` (the empty text included).
    std::vector<size_t> rows_with_tag(std::string_view tags) const { return tag_rows_.rows_of(tags, tags_); }

    // An access to each of `rows` (each once) at `now`: its last access
    // becomes `now` and its count grows by one.
    void touch(const std::vector<size_t>& rows, double now);

    // Bytes of the id-to-rows map, and of the tag map.
    size_t id_map_bytes() const { return id_rows_.memory_bytes(); }
    size_t tag_map_bytes() const { return tag_rows_.memory_bytes(); }

    // The compact copy of the rows for pruned search, made or brought up to
    // date now (compact_copy.h: nullptr when there is none to use). Several
    // searches may ask at once.
    std::shared_ptr<const CompactRows> compact_rows() const {
        return compact_.current(vectors_.data(), size(), static_cast<size_t>(dimension_));
    }
    size_t compact_bytes() const { return compact_.memory_bytes(); }

    // An owner that keeps every column's current contents alive and
    // unchanged while it is held (copy-on-write: the next change copies only
    // what someone else still holds). The texts are not covered.
    std::shared_ptr<const void> share_columns();

    // The columns as stored, for snapshots.
    struct Columns {
        FloatMatrix vectors;
        CopyOnWriteArray<int64_t> ids;
        CopyOnWriteArray<float> importances;
        TextColumn descriptions;
        TextColumn tags;
        IdRows id_rows;
        CopyOnWriteArray<double> created;
        CopyOnWriteArray<double> last_access;
        CopyOnWriteArray<uint64_t> access_counts;
        // The compact copy of the rows, when the snapshot holds one.
        std::shared_ptr<CompactRows> compact;
    };
    const FloatMatrix& vector_column() const { return vectors_; }
    const CopyOnWriteArray<int64_t>& id_column() const { return ids_; }
    const CopyOnWriteArray<float>& importance_column() const { return importances_; }
    const TextColumn& description_column() const { return descriptions_; }
    const TextColumn& tag_column() const { return tags_; }
    const IdRows& id_map() const { return id_rows_; }
    const CopyOnWriteArray<double>& created_column() const { return created_; }
    const CopyOnWriteArray<double>& last_access_column() const { return last_access_; }
    const CopyOnWriteArray<uint64_t>& access_count_column() const { return access_counts_; }
    // A store of columns that agree with each other (same row count, the id
    // map built over the ids): the snapshot reader checks that first.
    AnchorStore(uint64_t dimension, Columns columns);

private:
    // Room for `count` more anchors with `text_bytes` bytes of texts;
    // throws AllocationFailure or std::bad_alloc before anything changes.
    void reserve_for(size_t count, size_t description_bytes, size_t tag_bytes);
    // Appends rows that fit (room reserved, lengths checked): blocks of rows
    // copied in, then normalised together in place.
    void append_rows(const NewAnchors& anchors);
    // Marks the rows of `ids` in `rows`.
    void mark_rows(const int64_t* ids, size_t count, RowSet& rows) const;

    uint64_t dimension_;
    FloatMatrix vectors_;
    CopyOnWriteArray<int64_t> ids_;
    CopyOnWriteArray<float> importances_;
    TextColumn descriptions_;
    TextColumn tags_;
    IdRows id_rows_;
    CopyOnWriteArray<double> created_;
    CopyOnWriteArray<double> last_access_;
    CopyOnWriteArray<uint64_t> access_counts_;
    TagRows tag_rows_;
    CompactCopy compact_;
};

// Fails with "向量维度不能为 0" for a zero dimension.
Result<AnchorStore> make_store(uint64_t dimension);

}  // namespace tovi::vector_index
