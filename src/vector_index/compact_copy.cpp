// The stores' compact copies: built on demand, dropped process-wide.
#include "vector_index/compact_copy.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>

#include "graph/worker_pool.h"

namespace tovi::vector_index {

struct CompactCopy::State {
    mutable std::mutex mutex;
    std::shared_ptr<CompactRows> rows;  // guarded by mutex
};

namespace {

std::atomic<bool> pruning{true};

// Every live copy, so that turning pruning off can free them. Lock order:
// the registry's mutex, then a copy's.
struct Registry {
    std::mutex mutex;
    std::unordered_set<CompactCopy::State*> states;
};

Registry& registry();

// fork: the child must not inherit a lock held by a thread that does not
// exist there (a search building a copy), nor a registry caught mid-change.
// The registry is locked around fork; in the child every copy's lock is
// made anew and every copy dropped (one may be half encoded): the next
// search of each store builds it again.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
    Registry& all = registry();
    for (CompactCopy::State* state : all.states) {
        new (&state->mutex) std::mutex;
        std::shared_ptr<CompactRows>().swap(state->rows);
    }
    new (&all.mutex) std::mutex;
}

Registry& registry() {
    static Registry* const instance = [] {
        auto* made = new Registry;  // outlives every store, also at exit
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return made;
    }();
    return *instance;
}

// Encoding costs about a microsecond per row: from this many rows on, the
// worker pool shares it out.
constexpr size_t kParallelEncodeRows = 32768;

void encode_rows(CompactRows& copy, const float* vectors, size_t first, size_t count) {
    if (count < kParallelEncodeRows) {
        copy.encode(vectors, first, count);
        return;
    }
    graph::WorkerPool& pool = graph::WorkerPool::shared();
    // Parts of whole blocks, so that no two threads write into one block.
    const size_t start_block = first / kBlockRows;
    const size_t end_block = (first + count + kBlockRows - 1) / kBlockRows;
    const size_t parts = std::min<size_t>(pool.threads() * 4, end_block - start_block);
    pool.run(parts, [&](size_t p) {
        const size_t begin = std::max(first, (start_block + (end_block - start_block) * p / parts) * kBlockRows);
        const size_t end =
            std::min(first + count, (start_block + (end_block - start_block) * (p + 1) / parts) * kBlockRows);
        if (begin < end) copy.encode(vectors, begin, end - begin);
    });
}

}  // namespace

bool search_pruning_enabled() { return pruning.load(std::memory_order_acquire); }

void set_search_pruning(bool enabled) {
    Registry& all = registry();
    const std::lock_guard<std::mutex> registry_lock(all.mutex);
    pruning.store(enabled, std::memory_order_release);
    if (enabled) return;
    for (CompactCopy::State* state : all.states) {
        std::shared_ptr<CompactRows> dropped;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            dropped.swap(state->rows);
        }
    }
}

bool CompactCopy::holds(size_t rows) const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rows != nullptr && state_->rows->rows() == rows;
}

CompactCopy::CompactCopy() : state_(std::make_unique<State>()) {
    Registry& all = registry();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.states.insert(state_.get());
}

CompactCopy::~CompactCopy() {
    if (!state_) return;
    Registry& all = registry();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.states.erase(state_.get());
}

CompactCopy::CompactCopy(CompactCopy&& other) noexcept : state_(std::move(other.state_)) {}

CompactCopy& CompactCopy::operator=(CompactCopy&& other) noexcept {
    if (this != &other) {
        CompactCopy dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

std::shared_ptr<const CompactRows> CompactCopy::current(const float* vectors, size_t rows, size_t dimension) const {
    if (!state_ || rows < kCompactFromRows || !CompactRows::supports(dimension)) return nullptr;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (!search_pruning_enabled()) {
        state_->rows.reset();
        return nullptr;
    }
    try {
        if (!state_->rows) {
            auto fresh = std::make_shared<CompactRows>(dimension);
            fresh->reserve_exactly(rows);
            fresh->resize(rows);
            encode_rows(*fresh, vectors, 0, rows);
            state_->rows = std::move(fresh);
        } else if (state_->rows->rows() < rows) {
            // Rows inserted since: only a search that holds the copy reads
            // it, and none can while the store changes, so it grows in place.
            CompactRows& copy = *state_->rows;
            const size_t first = copy.rows();
            copy.resize(rows);
            encode_rows(copy, vectors, first, rows - first);
        }
    } catch (const std::bad_alloc&) {
        state_->rows.reset();
        return nullptr;
    }
    return state_->rows;
}

void CompactCopy::remove(const RowSet& removed, size_t first) {
    if (!state_) return;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->rows) return;
    CompactRows& copy = *state_->rows;
    try {
        if (copy.rows() == removed.rows()) {
            copy.remove(removed, first);
        } else if (copy.rows() > first) {
            // Rows were inserted after the copy was last brought up to date:
            // it keeps the rows before the first removed one, and the next
            // search encodes the rest.
            copy.resize(first);
        }
    } catch (const std::bad_alloc&) {
        // A borrowed copy could not be made the store's own: the next
        // search builds a new one.
        state_->rows.reset();
    }
}

void CompactCopy::adopt(std::shared_ptr<CompactRows> rows) {
    if (!state_) return;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (search_pruning_enabled()) state_->rows = std::move(rows);
}

size_t CompactCopy::memory_bytes() const {
    if (!state_) return 0;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rows ? state_->rows->memory_bytes() : 0;
}

}  // namespace tovi::vector_index
