// The anchor store: columns, growth rule and the insertion step.
#include "vector_index/anchor_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/allocation_failure.h"
#include "support/reserve.h"
#include "support/streaming_copy.h"
#include "support/utf8.h"
#include "vector_index/normalize.h"

namespace tovi::vector_index {

// While every text so far is empty, an empty text only bumps the count. The first non-empty text
// backfills a zero end for each earlier row, so from then on every row has an end. Example: after
// three empty texts, pushing "ab" gives ends {0,0,0,2} and a count of 4.
void TextColumn::push_back(std::string_view text) {
    if (ends_.empty()) {
        if (text.empty()) {
            ++count_;
            return;
        }
        ends_.assign(count_, 0);
    }
    bytes_.append(text);
    ends_.push_back(bytes_.size());
    ++count_;
}

// Row i runs from the previous row's end (0 for row 0) to its own end. With no ends at all, every
// row is an empty text, so any i gives an empty view.
std::string_view TextColumn::operator[](size_t i) const {
    if (ends_.empty()) return {};
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

// Ends are reserved only when they already exist or the new texts bring bytes, so a column of
// empty texts never grows an end array. The end array is sized for count_ + count because the
// first non-empty text backfills an end for every earlier row.
void TextColumn::reserve(size_t count, size_t bytes) {
    if (bytes != 0 || !ends_.empty()) reserve_at_least(ends_, count_ + count);
    reserve_at_least(bytes_, bytes_.size() + bytes);
}

// With no ends, every removed row was an empty text, so only the count drops.
void TextColumn::remove(const RowSet& removed, size_t first) {
    if (ends_.empty()) {
        count_ -= removed.count();
        return;
    }
    // Rows before `first` stay where they are, so the kept rows and bytes are counted from there.
    size_t kept = first;
    // Each run of kept rows moves its bytes down in one piece; its ends move
    // down by the bytes dropped before it.
    size_t kept_bytes = first == 0 ? 0 : ends_[first - 1];
    removed.for_each_gap(first, [&](size_t begin, size_t end) {
        const size_t byte_begin = begin == 0 ? 0 : ends_[begin - 1];
        // Example: ends {2,5,9}, row 1 removed, first 1. kept_bytes is 2. The gap [2,3) has
        // byte_begin 5 and shift 3. It moves 9 - 5 = 4 bytes to offset 2, and its end becomes 6.
        const size_t shift = byte_begin - kept_bytes;
        std::memmove(bytes_.data() + kept_bytes, bytes_.data() + byte_begin, ends_[end - 1] - byte_begin);
        for (size_t i = begin; i < end; ++i) ends_[kept++] = ends_[i] - shift;
        kept_bytes = ends_[kept - 1];
    });
    // Both parts shrink to the kept rows; their reserved capacity stays.
    bytes_.resize(kept_bytes);
    ends_.resize(kept);
    count_ = kept;
}

// Without ends, the bytes must be empty and every text is empty. With ends, there must be one per
// row, the last must equal the byte count, and offsets must not decrease. Each text is checked as
// UTF-8 on its own, so a character split between two texts is rejected.
bool TextColumn::assign(size_t count, std::vector<uint64_t> ends, std::string bytes) {
    if (ends.empty()) {
        if (!bytes.empty()) return false;
    } else {
        if (ends.size() != count || ends.back() != bytes.size()) return false;
        uint64_t begin = 0;
        for (uint64_t end : ends) {
            if (end < begin || !utf8::is_valid(std::string_view(bytes).substr(begin, end - begin))) return false;
            begin = end;
        }
    }
    // The parts are adopted only after every check has passed, so a false return leaves the column
    // as it was.
    ends_ = std::move(ends);
    bytes_ = std::move(bytes);
    count_ = count;
    return true;
}

namespace {

// Matrices of 4 MiB and more get an anonymous mapping of their own; smaller ones stay with
// realloc.
constexpr size_t kMappedFrom = size_t{4} << 20;
// Mapping lengths are rounded up to whole multiples of this. Example: a 5 MiB matrix maps 6 MiB.
constexpr size_t kHugePage = size_t{2} << 20;
// Measured on 1M x 384 with half the rows removed at random: streamed moves
// take 0.6x the time of memmove per run of kept rows. Below this size the
// rows are likely in the cache, where plain moves keep them.
constexpr size_t kStreamedMoveFrom = size_t{32} << 20;

// Whole huge pages, so the kernel can place and keep the mapping on a huge
// page boundary.
size_t mapping_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

// The matrix's own memory, freed with the last of the matrix and those it
// was shared with, unless the matrix has taken it back (data set to null).
struct FloatMatrix::Allocation {
    Allocation(float* d, size_t m) : data(d), mapped_bytes(m) {}
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;
    float* data;
    size_t mapped_bytes;
    // Frees by the route the matrix itself would have used: munmap when mapped_bytes is nonzero,
    // free otherwise. A null data means make_owned took the memory back, so nothing is freed here.
    ~Allocation() {
        if (data == nullptr) return;
        if (mapped_bytes != 0) {
            ::munmap(data, mapped_bytes);
        } else {
            std::free(data);
        }
    }
};

FloatMatrix::~FloatMatrix() { release(); }

// A borrowed or shared matrix only drops its handles; the memory goes with its last holder. Memory
// of the matrix's own is freed directly. rows_ and capacity_ are left as they were for the caller
// to reset.
void FloatMatrix::release() {
    if (owner_ != nullptr) {
        owner_.reset();
        shared_.reset();
    } else if (mapped_bytes_ != 0) {
        ::munmap(data_, mapped_bytes_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    mapped_bytes_ = 0;
}

// Takes the pointer and both handles, and leaves the source with no rows, no capacity and a null
// pointer, so its destructor frees nothing.
FloatMatrix::FloatMatrix(FloatMatrix&& other) noexcept
    : columns_(other.columns_), rows_(other.rows_), capacity_(other.capacity_), data_(other.data_),
      mapped_bytes_(other.mapped_bytes_), owner_(std::move(other.owner_)), shared_(std::move(other.shared_)) {
    other.rows_ = other.capacity_ = other.mapped_bytes_ = 0;
    other.data_ = nullptr;
}

// release() runs first to free this matrix's memory. Self-assignment is skipped because release()
// would free the very data being moved.
FloatMatrix& FloatMatrix::operator=(FloatMatrix&& other) noexcept {
    if (this != &other) {
        release();
        columns_ = other.columns_;
        rows_ = other.rows_;
        capacity_ = other.capacity_;
        data_ = other.data_;
        mapped_bytes_ = other.mapped_bytes_;
        owner_ = std::move(other.owner_);
        shared_ = std::move(other.shared_);
        other.rows_ = other.capacity_ = other.mapped_bytes_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

// Resizes the memory to exactly `rows` rows, keeping the first rows_ rows. On failure it returns
// false with data_ unchanged. The guard rejects row counts whose byte size would overflow size_t;
// the division relies on a nonzero column count.
bool FloatMatrix::grow(size_t rows) {
    if (rows > SIZE_MAX / sizeof(float) / columns_) return false;
    const size_t bytes = rows * columns_ * sizeof(float);
    if (bytes < kMappedFrom) {
        void* moved = std::realloc(data_, bytes);
        if (moved == nullptr) return false;
        data_ = static_cast<float*>(moved);
        return true;
    }
    // Example: 1100 rows of 1024 floats is 4,505,600 bytes. That is past 4 MiB, so it is rounded
    // up to three huge pages, 6,291,456 bytes.
    const size_t length = mapping_size(bytes);
    void* moved = nullptr;
    // An existing mapping grows through mremap, which may move it and keeps its contents. A
    // realloc block crossing the threshold is copied into a fresh mapping, and the block is then
    // freed.
    if (mapped_bytes_ != 0) {
        moved = ::mremap(data_, mapped_bytes_, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return false;
    } else {
        moved = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED) return false;
        // Only the rows in use are copied; the capacity beyond them holds nothing yet.
        if (rows_ != 0) std::memcpy(moved, data_, rows_ * columns_ * sizeof(float));
        std::free(data_);
    }
    // Only a hint: without huge pages the mapping works the same.
    ::madvise(moved, length, MADV_HUGEPAGE);
    data_ = static_cast<float*>(moved);
    mapped_bytes_ = length;
    return true;
}

// A borrowed matrix first copies its rows into memory of its own; if that fails, it returns
// nullptr with nothing changed. The capacity doubles with a floor of 4: 0, 4, 8, 16.
float* FloatMatrix::append_row() {
    if (owner_ != nullptr && !make_owned()) return nullptr;
    if (rows_ == capacity_) {
        const size_t grown = capacity_ * 2 > 4 ? capacity_ * 2 : 4;
        if (!grow(grown)) return nullptr;
        capacity_ = grown;
    }
    return row(rows_++);
}

// Walks the same doubling sequence append_row uses until it reaches `rows`, so later appends never
// grow the matrix again. Example: capacity 8 and rows 20 give 16, then 32, and a single grow to
// 32.
bool FloatMatrix::reserve_for_appends(size_t rows) {
    if (owner_ != nullptr && !make_owned()) return false;
    size_t grown = capacity_;
    while (grown < rows) {
        if (grown > SIZE_MAX / 2) return false;
        grown = grown * 2 > 4 ? grown * 2 : 4;
    }
    if (grown == capacity_) return true;
    if (!grow(grown)) return false;
    capacity_ = grown;
    return true;
}

// Failure to own the rows throws, because this method has no failure result; rows before `first`
// never move.
void FloatMatrix::remove(const RowSet& removed, size_t first) {
    if (owner_ != nullptr && !make_owned()) throw AllocationFailure("the vector matrix");
    const size_t row_bytes = columns_ * sizeof(float);
    // A matrix well beyond the cache moves its rows with streaming stores:
    // the targets are not read first, and the moved rows, which no search
    // is about to read, do not push the rest out of the cache.
    const bool stream = rows_ * row_bytes >= kStreamedMoveFrom;
    size_t kept = first;
    // A run already in its place (nothing removed before it) is only counted, not moved.
    auto move = [&](size_t begin, size_t end) {
        if (begin != kept && stream) {
            stream_down(row(kept), row(begin), (end - begin) * row_bytes);
        } else if (begin != kept) {
            std::memmove(row(kept), row(begin), (end - begin) * row_bytes);
        }
        kept += end - begin;
    };
    if (!stream) {
        removed.for_each_gap(first, move);
        rows_ = kept;
        return;
    }
    // Each run is asked for one run ahead of its move (its first 8 KiB:
    // enough to start the hardware's own prefetch), so that short runs
    // between removed rows do not each wait for memory from a standing start.
    constexpr size_t kAskedAhead = 8192;
    // Each run's move is held back by one step. Every gap first prefetches its own start, then
    // moves the previous run, so the prefetch has one move's time to arrive. The first call moves
    // the empty run [first, first).
    size_t pending_begin = first, pending_end = first;
    removed.for_each_gap(first, [&](size_t begin, size_t end) {
        const char* ahead = reinterpret_cast<const char*>(row(begin));
        const size_t bytes = std::min((end - begin) * row_bytes, kAskedAhead);
        // One prefetch per 64-byte line, so at most 128 per run.
        for (size_t line = 0; line < bytes; line += 64) __builtin_prefetch(ahead + line);
        move(pending_begin, pending_end);
        pending_begin = begin;
        pending_end = end;
    });
    // The last held-back run is moved here, and streaming_copies_done runs after every streamed
    // move has been issued.
    move(pending_begin, pending_end);
    streaming_copies_done();
    rows_ = kept;
}

// Drops whatever the matrix held, then reserves as appends would. Example: 5 rows give capacity 8.
// The rows are left for the caller to fill; on failure it returns nullptr with rows_ at 0.
float* FloatMatrix::assign_rows(size_t rows) {
    release();
    rows_ = capacity_ = 0;
    if (!reserve_for_appends(rows)) return nullptr;
    rows_ = rows;
    return data_;
}

// The capacity follows the doubling sequence, so the copy made by make_owned has the capacity
// appends would have given. release() leaves mapped_bytes_ at 0, which keeps the borrowed memory
// from ever being unmapped or freed here.
void FloatMatrix::borrow(const float* data, size_t rows, std::shared_ptr<const void> owner) {
    release();
    size_t capacity = 0;
    while (capacity < rows) capacity = capacity * 2 > 4 ? capacity * 2 : 4;
    data_ = const_cast<float*>(data);  // never written while borrowed: make_owned() comes first
    rows_ = rows;
    capacity_ = capacity;
    owner_ = std::move(owner);
}

// The first call wraps the matrix's own memory in an Allocation and borrows it back, with owner_
// and shared_ both pointing at it. mapped_bytes_ is zeroed so release() never frees that memory
// directly. Later calls hand out the same owner.
std::shared_ptr<const void> FloatMatrix::share() {
    if (owner_ == nullptr) {
        shared_ = std::make_shared<Allocation>(data_, mapped_bytes_);
        owner_ = shared_;
        mapped_bytes_ = 0;
    }
    return owner_;
}

bool FloatMatrix::make_owned() {
    // Only the matrix's two handles left: its memory is its own again.
    if (shared_ != nullptr && shared_.use_count() == 2) {
        // Restores the mapping size that share() hid, and nulls the Allocation's pointer so its
        // destructor frees nothing.
        mapped_bytes_ = shared_->mapped_bytes;
        shared_->data = nullptr;
        shared_.reset();
        owner_.reset();
        return true;
    }
    // No capacity means no rows were borrowed, so dropping the handles is enough.
    if (capacity_ == 0) {
        owner_.reset();
        shared_.reset();
        data_ = nullptr;
        return true;
    }
    // data_, rows_ and mapped_bytes_ are cleared before grow, so grow allocates a fresh block from
    // null. It never reallocs, remaps or frees the borrowed memory. On failure all three are
    // restored.
    const float* source = data_;
    const size_t rows = rows_;
    std::shared_ptr<const void> owner = std::move(owner_);
    data_ = nullptr;
    rows_ = 0;
    mapped_bytes_ = 0;
    if (!grow(capacity_)) {
        data_ = const_cast<float*>(source);
        rows_ = rows;
        owner_ = std::move(owner);
        return false;
    }
    // Only the rows in use are copied; the capacity keeps its borrowed value.
    if (rows != 0) std::memcpy(data_, source, rows * columns_ * sizeof(float));
    rows_ = rows;
    shared_.reset();  // the shared memory lives on with whoever still holds it
    return true;
}

// One shared vector holds an owner per column, so holding it keeps every column's data alive. The
// id map gives two owners: its slots and its links.
std::shared_ptr<const void> AnchorStore::share_columns() {
    auto owners = std::make_shared<std::vector<std::shared_ptr<const void>>>();
    owners->push_back(vectors_.share());
    owners->push_back(ids_.share());
    owners->push_back(importances_.share());
    owners->push_back(id_rows_.share_slots());
    owners->push_back(id_rows_.share_links());
    owners->push_back(created_.share());
    owners->push_back(last_access_.share());
    owners->push_back(access_counts_.share());
    return owners;
}

// The tag map is rebuilt from the tags column rather than taken from the snapshot. A stored
// compact copy is adopted only when the snapshot has one.
AnchorStore::AnchorStore(uint64_t dimension, Columns columns)
    : dimension_(dimension),
      vectors_(std::move(columns.vectors)),
      ids_(std::move(columns.ids)),
      importances_(std::move(columns.importances)),
      descriptions_(std::move(columns.descriptions)),
      tags_(std::move(columns.tags)),
      id_rows_(std::move(columns.id_rows)),
      created_(std::move(columns.created)),
      last_access_(std::move(columns.last_access)),
      access_counts_(std::move(columns.access_counts)),
      mapped_checks_(std::move(columns.checks)) {
    tag_rows_.rebuild(tags_);
    if (columns.compact) compact_.adopt(std::move(columns.compact));
}

// With mapped columns, the stored codes or the rows are checked before a compact copy is built or
// used; any damage gives nullptr.
std::shared_ptr<const CompactRows> AnchorStore::compact_rows() const {
    if (mapped_checks_) {
        // A copy built now would be encoded from the rows: they are checked
        // first. A stored one is checked itself.
        if (compact_.holds(size())) {
            mapped_checks_->check_codes();
        } else if (search_pruning_enabled() && size() >= kCompactFromRows) {
            mapped_checks_->check_all_rows();
        }
        if (!mapped_checks_->damage()) return nullptr;
    }
    return compact_.current(vectors_.data(), size(), static_cast<size_t>(dimension_));
}

// Runs both checks over every mapped byte and returns their damage status. Without mapped columns
// the result is Ok.
Status AnchorStore::check_mapped() const {
    if (!mapped_checks_) return Ok{};
    mapped_checks_->check_codes();
    mapped_checks_->check_all_rows();
    return mapped_checks_->damage();
}

// Runs before any change. Once the checks pass, the checks are dropped, so later compact_rows
// calls skip them.
Status AnchorStore::settle_mapped() {
    if (!mapped_checks_) return Ok{};
    if (Status s = check_mapped(); !s) return s;
    // Every mapped byte is checked: the change copies what it needs from them.
    mapped_checks_.reset();
    return Ok{};
}

// The length check, settle_mapped and reserve_for all come before the first column changes;
// reserve_for throws before anything grows. So append_row's result needs no null check. The stored
// copy is normalised; the caller's vector is never written.
Status AnchorStore::insert_anchor(int64_t id, const float* vector, size_t length,
                                  std::string_view description, float importance,
                                  std::string_view tags, double time) {
    if (length != dimension_) {
        return Error("向量维度不匹配: 期望 " + std::to_string(dimension_) + ", 实际 " +
                     std::to_string(length));
    }
    if (Status s = settle_mapped(); !s) return s;
    reserve_for(1, description.size(), tags.size());
    float* row = vectors_.append_row();
    std::memcpy(row, vector, length * sizeof(float));
    normalize_l2(row, length);
    // The id is mapped to ids_.size() before the id column grows, which is the row this anchor is
    // about to take.
    id_rows_.add(id, ids_.size());
    ids_.own().push_back(id);
    importances_.own().push_back(importance);
    descriptions_.push_back(description);
    tags_.push_back(tags);
    tag_rows_.add(tags, ids_.size() - 1);
    created_.own().push_back(time);
    last_access_.own().push_back(time);
    access_counts_.own().push_back(0);
    return Ok{};
}

// Every column gets room for the final row count, so the push_backs that follow do not allocate.
void AnchorStore::reserve_for(size_t count, size_t description_bytes, size_t tag_bytes) {
    const size_t rows = ids_.size() + count;
    if (!vectors_.reserve_for_appends(rows)) throw AllocationFailure("the vector matrix");
    reserve_at_least(ids_.own(), rows);
    reserve_at_least(importances_.own(), rows);
    reserve_at_least(created_.own(), rows);
    reserve_at_least(last_access_.own(), rows);
    reserve_at_least(access_counts_.own(), rows);
    descriptions_.reserve(count, description_bytes);
    tags_.reserve(count, tag_bytes);
    id_rows_.reserve(rows, rows);
}

// Works in blocks of 64 rows: copy the vectors in, normalise the block in one call, then fill the
// other columns. Example: 150 anchors give blocks [0,64), [64,128) and [128,150).
void AnchorStore::append_rows(const NewAnchors& anchors) {
    const size_t columns = static_cast<size_t>(dimension_);
    constexpr size_t kBlock = 64;
    for (size_t start = 0; start < anchors.count; start += kBlock) {
        const size_t end = std::min(start + kBlock, anchors.count);
        const size_t first_row = vectors_.rows();
        for (size_t i = start; i < end; ++i) std::memcpy(vectors_.append_row(), anchors.vectors[i], columns * sizeof(float));
        normalize_rows(vectors_.row(first_row), end - start, columns);
        for (size_t i = start; i < end; ++i) {
            id_rows_.add(anchors.ids[i], ids_.size());
            ids_.own().push_back(anchors.ids[i]);
            importances_.own().push_back(anchors.importances != nullptr ? anchors.importances[i] : 1.0f);
            descriptions_.push_back(anchors.descriptions != nullptr ? std::string_view(anchors.descriptions[i])
                                                                    : std::string_view());
            tags_.push_back(anchors.tags != nullptr ? std::string_view(anchors.tags[i]) : std::string_view());
            // The tag map gets an entry only when a tags column was given.
            if (anchors.tags != nullptr) tag_rows_.add(anchors.tags[i], ids_.size() - 1);
            const double time = anchors.times != nullptr ? anchors.times[i] : anchors.time;
            created_.own().push_back(time);
            last_access_.own().push_back(time);
            access_counts_.own().push_back(0);
        }
    }
}

// `valid` counts the leading vectors of the right length; these go in through append_rows. The
// first wrong one goes to insert_anchor only to produce its error. Example: lengths {d,d,x,d}
// append two anchors, fail on the third and never look at the fourth.
Status AnchorStore::insert_batch(const int64_t* ids, const float* const* vectors, const size_t* lengths,
                                 size_t count, double time) {
    size_t valid = 0;
    while (valid < count && lengths[valid] == dimension_) ++valid;
    if (valid != 0) {
        if (Status s = settle_mapped(); !s) return s;
    }
    // Room for the valid prefix as the same single appends would make it.
    reserve_for(valid, 0, 0);
    append_rows(NewAnchors{.ids = ids, .vectors = vectors, .lengths = lengths, .count = valid, .time = time});
    if (valid < count) return insert_anchor(ids[valid], vectors[valid], lengths[valid], {}, 1.0f, {}, time);
    return Ok{};
}

Status AnchorStore::insert_anchors(const NewAnchors& anchors) {
    // A first pass checks every length and sums the text bytes, so a wrong length returns before
    // settle_mapped or reserve_for touch anything.
    size_t description_bytes = 0, tag_bytes = 0;
    for (size_t i = 0; i < anchors.count; ++i) {
        if (anchors.lengths[i] != dimension_) {
            return Error("向量维度不匹配: 期望 " + std::to_string(dimension_) + ", 实际 " +
                         std::to_string(anchors.lengths[i]));
        }
        if (anchors.descriptions != nullptr) description_bytes += anchors.descriptions[i].size();
        if (anchors.tags != nullptr) tag_bytes += anchors.tags[i].size();
    }
    if (Status s = settle_mapped(); !s) return s;
    reserve_for(anchors.count, description_bytes, tag_bytes);
    append_rows(anchors);
    return Ok{};
}

void AnchorStore::mark_rows(const int64_t* ids, size_t count, RowSet& rows) const {
    // An id's rows are marked together, so a repeated id stops at its
    // latest row.
    id_rows_.for_each_row_of(ids, count, [&](size_t row) {
        // A row already marked was reached through an earlier copy of this id; returning false
        // ends the walk over this id's rows.
        if (rows.contains(row)) return false;
        rows.insert(row);
        return true;
    });
}

std::vector<size_t> AnchorStore::rows_with_ids(const int64_t* ids, size_t count) const {
    // A few ids: their rows, sorted. A set that may reach a sixteenth of
    // the store marks a bitmap over the rows instead (repeated ids then
    // cost one look-up each, and the rows come out in order).
    const size_t bitmap_from = std::max<size_t>(size() / 16, 256);
    std::vector<size_t> rows;
    if (count < bitmap_from) {
        bool few = true;
        // The list is abandoned once it reaches bitmap_from rows: returning false stops the walk,
        // and the bitmap path starts over.
        id_rows_.for_each_row_of(ids, count, [&](size_t row) {
            rows.push_back(row);
            few = rows.size() < bitmap_from;
            return few;
        });
        if (few) {
            std::sort(rows.begin(), rows.end());
            // Repeated ids give repeated rows, which are dropped after sorting.
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            return rows;
        }
    }
    RowSet marked(size());
    mark_rows(ids, count, marked);
    rows.clear();
    // The reservation is only a guess at the row count: at most one row per id, and never more
    // than the store holds.
    rows.reserve(std::min(count, size()));
    marked.for_each([&](size_t row) { rows.push_back(row); });
    return rows;
}

// Marking comes first, so nothing is settled or copied when none of the ids is present. `first` is
// the smallest removed row; every row before it stays where it is.
Result<size_t> AnchorStore::remove_ids(const int64_t* ids, size_t count) {
    if (size() == 0 || count == 0) return size_t{0};
    RowSet removed(size());
    mark_rows(ids, count, removed);
    const size_t first = removed.next_member(0);
    if (first == size()) return size_t{0};
    if (Status s = settle_mapped(); !s) return s.take_error();
    const size_t before = size();
    // Everything that may allocate comes first: borrowed columns become the
    // store's own before any row moves.
    std::vector<int64_t>& id_column = ids_.own();
    std::vector<float>& importance_column = importances_.own();
    std::vector<double>& created_column = created_.own();
    std::vector<double>& last_access_column = last_access_.own();
    std::vector<uint64_t>& count_column = access_counts_.own();
    // Called only to make the id map the store's own before any row moves.
    id_rows_.own();
    // The vectors and the compact copy drop the same rows with the same `first`, keeping them
    // aligned with the other columns.
    vectors_.remove(removed, first);
    compact_.remove(removed, first);
    size_t kept = first;
    // Each gap [begin, end) of kept rows is copied down to `kept`. Forward std::copy works here
    // because the destination never lies after the source.
    removed.for_each_gap(first, [&](size_t begin, size_t end) {
        std::copy(id_column.begin() + static_cast<ptrdiff_t>(begin), id_column.begin() + static_cast<ptrdiff_t>(end),
                  id_column.begin() + static_cast<ptrdiff_t>(kept));
        std::copy(importance_column.begin() + static_cast<ptrdiff_t>(begin),
                  importance_column.begin() + static_cast<ptrdiff_t>(end),
                  importance_column.begin() + static_cast<ptrdiff_t>(kept));
        const auto move_down = [&](auto& column) {
            std::copy(column.begin() + static_cast<ptrdiff_t>(begin), column.begin() + static_cast<ptrdiff_t>(end),
                      column.begin() + static_cast<ptrdiff_t>(kept));
        };
        move_down(created_column);
        move_down(last_access_column);
        move_down(count_column);
        kept += end - begin;
    });
    id_column.resize(kept);
    importance_column.resize(kept);
    created_column.resize(kept);
    last_access_column.resize(kept);
    count_column.resize(kept);
    tag_rows_.remove(removed, first);
    descriptions_.remove(removed, first);
    tags_.remove(removed, first);
    // The id map is rebuilt from the compacted ids because any row after `first` may have a new
    // index.
    id_rows_.rebuild(ids_.data(), ids_.size());
    return before - kept;
}

void AnchorStore::touch(const std::vector<size_t>& rows, double now) {
    if (rows.empty()) return;
    // Both columns are made the store's own before the first count changes.
    std::vector<double>& last_access = last_access_.own();
    std::vector<uint64_t>& counts = access_counts_.own();
    for (size_t row : rows) {
        last_access[row] = now;
        ++counts[row];
    }
}

Result<AnchorStore> make_store(uint64_t dimension) {
    // Rejected here because FloatMatrix::grow divides by the column count.
    if (dimension == 0) return Error("向量维度不能为 0");
    return AnchorStore(dimension);
}

}  // namespace tovi::vector_index
