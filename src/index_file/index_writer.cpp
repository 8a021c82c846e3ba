// The index file writer. Small indexes are formatted straight into the
// sink's buffer. Large ones are cut into chunks of rows that the worker
// pool formats in parallel into a small ring of buffers, while the calling
// thread hands the finished chunks to the sink in order, several per system
// call, and formats chunks itself whenever none is ready to be written.
#include "index_file/index_writer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "index_file/row_text.h"

namespace tovi::index_file {

namespace {

// Bound on one chunk's text, and on all chunk buffers together.
constexpr size_t kChunkBytes = size_t{512} << 10;
constexpr size_t kRingBytes = size_t{6} << 20;
// The calling thread gathers finished chunks into writes of this much when
// it has other work meanwhile.
constexpr size_t kLargeWrite = size_t{1} << 20;
// Below this much text the pool costs more than it saves.
constexpr size_t kParallelBytes = size_t{4} << 20;

size_t bound_of(const AnchorStore& store, size_t row) {
    return row_text_bound(static_cast<size_t>(store.dimension()), store.description(row).size(),
                          store.tags(row).size());
}

template <class Output>
bool write_store_row(Output& out, const AnchorStore& store, size_t row) {
    return write_row(out, row == 0, store.id(row), store.vector(row), static_cast<size_t>(store.dimension()),
                     store.description(row), store.importance(row), store.tags(row));
}

Status serial_rows(const AnchorStore& store, ByteSink& sink) {
    SinkOutput out{sink};
    for (size_t i = 0; i < store.size(); ++i) {
        if (!write_store_row(out, store, i)) return sink.failure();
    }
    return Ok{};
}

// Consecutive rows whose text fits a chunk buffer; a row too long for one
// is a chunk of its own, written straight into the sink.
struct ChunkPlan {
    std::vector<size_t> first_row;  // chunk i holds rows first_row[i] .. first_row[i + 1] - 1
    std::vector<bool> oversized;

    explicit ChunkPlan(const AnchorStore& store) {
        size_t used = kChunkBytes;  // no open chunk
        for (size_t row = 0; row < store.size(); ++row) {
            const size_t bound = bound_of(store, row);
            if (bound > kChunkBytes) {
                first_row.push_back(row);
                oversized.push_back(true);
                used = kChunkBytes;
            } else if (used + bound > kChunkBytes) {
                first_row.push_back(row);
                oversized.push_back(false);
                used = bound;
            } else {
                used += bound;
            }
        }
        first_row.push_back(store.size());
    }
    size_t chunks() const { return oversized.size(); }
};

class ParallelRows {
public:
    ParallelRows(const AnchorStore& store, ByteSink& sink, const ChunkPlan& plan, size_t slots)
        : store_(store), sink_(sink), plan_(plan), chunks_(static_cast<uint32_t>(plan.chunks())), slots_(slots) {
        // Not zeroed: only the pages a chunk fills become resident.
        for (Slot& slot : slots_) slot.text.reset(new char[kChunkBytes]);
    }

    Status run(graph::WorkerPool& pool) {
        const std::thread::id caller = std::this_thread::get_id();
        pool.run(pool.threads(), [&](size_t) {
            if (std::this_thread::get_id() == caller) {
                write_in_order();
            } else {
                format_while_room();
            }
        });
        // Should every task have gone to a worker, the caller finishes here.
        write_in_order();
        if (sink_.failed()) return sink_.failure();
        return Ok{};
    }

private:
    struct Slot {
        std::unique_ptr<char[]> text;
        size_t length = 0;
        std::atomic<uint32_t> ready{0};  // the chunk it holds, plus 1, once formatted
    };

    Slot& slot_of(uint32_t chunk) { return slots_[chunk % slots_.size()]; }

    // Claims the next chunk if its slot is free; false when there is none.
    bool claim(uint32_t& chunk) {
        chunk = next_.load(std::memory_order_relaxed);
        while (chunk < chunks_ && chunk < written_.load(std::memory_order_acquire) + slots_.size()) {
            if (next_.compare_exchange_weak(chunk, chunk + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    void format(uint32_t chunk) {
        Slot& slot = slot_of(chunk);
        if (!plan_.oversized[chunk]) {
            MemoryOutput out{slot.text.get()};
            for (size_t row = plan_.first_row[chunk]; row < plan_.first_row[chunk + 1]; ++row) {
                write_store_row(out, store_, row);
            }
            slot.length = static_cast<size_t>(out.cursor - slot.text.get());
        }
        slot.ready.store(chunk + 1, std::memory_order_release);
        slot.ready.notify_all();
    }

    // A worker: formats chunks while slots are free; waits for the writer
    // to free one only while the writer is at work (so never in vain).
    void format_while_room() {
        while (!stop_.load(std::memory_order_acquire)) {
            uint32_t chunk;
            if (claim(chunk)) {
                format(chunk);
                continue;
            }
            const uint32_t written = written_.load(std::memory_order_acquire);
            if (next_.load(std::memory_order_relaxed) >= chunks_ || !writing_.load(std::memory_order_acquire)) return;
            written_.wait(written, std::memory_order_acquire);
        }
    }

    // The calling thread: hands the chunks over in order, several finished
    // ones per call, and formats one itself when the next is not ready.
    void write_in_order() {
        writing_.store(true, std::memory_order_release);
        constexpr size_t kMaxPieces = 32;
        std::string_view pieces[kMaxPieces];
        uint32_t written = written_.load(std::memory_order_relaxed);
        while (written < chunks_ && !sink_.failed()) {
            size_t count = 0;
            size_t bytes = 0;
            while (written + count < chunks_ && count < kMaxPieces && !plan_.oversized[written + count]) {
                Slot& slot = slot_of(written + static_cast<uint32_t>(count));
                if (slot.ready.load(std::memory_order_acquire) != written + count + 1) break;
                pieces[count++] = std::string_view(slot.text.get(), slot.length);
                bytes += slot.length;
            }
            uint32_t chunk;
            if (count > 0 && bytes < kLargeWrite && written + count < chunks_ && claim(chunk)) {
                format(chunk);  // more first, then one larger write
                continue;
            }
            if (count == 0 && plan_.oversized[written] &&
                slot_of(written).ready.load(std::memory_order_acquire) == written + 1) {
                SinkOutput out{sink_};
                for (size_t row = plan_.first_row[written]; row < plan_.first_row[written + 1]; ++row) {
                    if (!write_store_row(out, store_, row)) break;
                }
                count = 1;
            } else if (count > 0) {
                sink_.write_pieces({pieces, count});
            }
            if (count > 0) {
                written += static_cast<uint32_t>(count);
                written_.store(written, std::memory_order_release);
                written_.notify_all();
                continue;
            }
            if (claim(chunk)) {
                format(chunk);
                continue;
            }
            // The next chunk is being formatted by a worker.
            Slot& slot = slot_of(written);
            const uint32_t seen = slot.ready.load(std::memory_order_acquire);
            if (seen != written + 1) slot.ready.wait(seen, std::memory_order_acquire);
        }
        // Done or failed: release every waiting worker.
        stop_.store(true, std::memory_order_release);
        written_.store(chunks_ + static_cast<uint32_t>(slots_.size()), std::memory_order_release);
        written_.notify_all();
    }

    const AnchorStore& store_;
    ByteSink& sink_;
    const ChunkPlan& plan_;
    const uint32_t chunks_;
    std::vector<Slot> slots_;
    std::atomic<uint32_t> next_{0};     // the next chunk to claim
    std::atomic<uint32_t> written_{0};  // chunks handed to the sink
    std::atomic<bool> writing_{false};  // the calling thread is writing
    std::atomic<bool> stop_{false};
};

}  // namespace

Status serialize_anchors(const AnchorStore& store, ByteSink& sink) {
    const bool large = store.size() > 0 && bound_of(store, 0) * store.size() >= kParallelBytes;
    return serialize_anchors(store, sink, large ? &graph::WorkerPool::shared() : nullptr);
}

Status serialize_anchors(const AnchorStore& store, ByteSink& sink, graph::WorkerPool* pool) {
    if (!sink.put('[')) return sink.failure();
    if (pool == nullptr || pool->threads() == 1 || store.size() == 0) {
        if (Status s = serial_rows(store, sink); !s) return s;
    } else {
        const ChunkPlan plan(store);
        if (plan.chunks() >= UINT32_MAX / 2) {
            if (Status s = serial_rows(store, sink); !s) return s;
        } else {
            const size_t slots = std::min(kRingBytes / kChunkBytes, 4 * pool->threads());
            if (Status s = ParallelRows(store, sink, plan, slots).run(*pool); !s) return s;
        }
    }
    if (!sink.put(']')) return sink.failure();
    return Ok{};
}

Status serialize_anchors(std::span<const IntentAnchor> anchors, ByteSink& sink) {
    if (!sink.put('[')) return sink.failure();
    SinkOutput out{sink};
    for (size_t i = 0; i < anchors.size(); ++i) {
        const IntentAnchor& a = anchors[i];
        if (!write_row(out, i == 0, a.id, a.vector.data(), a.vector.size(), a.description, a.importance, a.tags)) {
            return sink.failure();
        }
    }
    if (!sink.put(']')) return sink.failure();
    return Ok{};
}

}  // namespace tovi::index_file
