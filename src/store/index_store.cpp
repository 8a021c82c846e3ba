// The vector index's store directory: recovery into a store, refresh and
// checkpoint.
#include "store/index_store.h"

#include <sys/mman.h>

#include "snapshot/index_snapshot.h"
#include "store/index_records.h"

namespace tovi::store {

namespace {

using vector_index::AnchorStore;

// Advises the pages of section `section` of a mapped checkpoint.
void advise_section(const snapshot::SnapshotReader& reader, size_t section, int advice) {
    // An absent section, a failed view or an empty section gets no advice.
    if (section >= reader.section_count()) return;
    Result<std::string_view> bytes = reader.view(section, false);
    if (!bytes || bytes.value().empty()) return;
    const auto start = reinterpret_cast<uintptr_t>(bytes.value().data());
    // madvise needs a page-aligned address, so the start is rounded down to a 4096 boundary and
    // the length grows by the bytes rounded off. Example: a start of 0x10010 gives page 0x10000
    // and 0x10 more bytes. The result is ignored because the call is only advice.
    const uintptr_t page = start & ~uintptr_t{4095};
    (void)madvise(reinterpret_cast<void*>(page), bytes.value().size() + (start - page), advice);
}

// A search reads the compact copy whole and only the float rows it
// rescores: the rows are read at random (no read-ahead around each), the
// copy is wanted resident.
void advise_mapping(const snapshot::SnapshotReader& reader) {
    advise_section(reader, 0, MADV_RANDOM);
    advise_section(reader, 9, MADV_WILLNEED);
}

// The store a recovery describes: the checkpoint read in place, then the
// records replayed.
Result<AnchorStore> recovered_store(Recovery& recovery, uint64_t dimension) {
    // Each recovery starts from an empty store of the expected dimension, and make_store's error
    // is returned as it is.
    Result<AnchorStore> store = vector_index::make_store(dimension);
    if (!store) return store;
    if (recovery.checkpoint) {
        snapshot::SnapshotReader& reader = *recovery.checkpoint;
        // A checkpoint whose field 0 differs from the dimension being opened is refused, with both
        // values in the message.
        if (reader.header().fields[0] != dimension) {
            return Error("存储维度不匹配: 存储为 " + std::to_string(reader.header().fields[0]) + ", 打开为 " +
                         std::to_string(dimension));
        }
        // Advice is given only when the checkpoint's bytes are held in memory.
        if (reader.in_memory()) advise_mapping(reader);
        // The load borrows the checkpoint's bytes and skips the vector and id-map checks these
        // flags name.
        const snapshot::IndexLoad how{.borrow = true, .check_vectors = false, .verify_id_map = false};
        Result<AnchorStore> loaded = snapshot::index_from_snapshot(reader, how);
        if (!loaded) return Error::with_cause("检查点损坏", loaded.take_error());
        store.value() = std::move(loaded.value());
    }
    // Records replay onto the loaded or empty store in journal order; the first failure ends
    // recovery.
    for (const RecordView& record : recovery.records) {
        if (Status replayed = replay_index_record(store.value(), record); !replayed) return replayed.take_error();
    }
    return store;
}

}  // namespace

Result<OpenedIndex> open_index_store(const std::string& path, uint64_t dimension, const StoreOptions& options) {
    // An empty store is made first, so a dimension that make_store refuses fails before the
    // directory is opened or created, or any lock is taken.
    Result<AnchorStore> empty = vector_index::make_store(dimension);
    if (!empty) return empty.take_error();
    Recovery recovery;
    Result<StoreDirectory> directory = StoreDirectory::open(path, snapshot::Kind::VectorIndex, dimension, options, recovery);
    if (!directory) return directory.take_error();
    Result<AnchorStore> store = recovered_store(recovery, dimension);
    if (!store) return store.take_error();
    if (Status finished = directory.value().finish_recovery(); !finished) return finished.take_error();
    return OpenedIndex{std::move(store.value()), std::move(directory.value())};
}

// A rebuild uses the live store's dimension. As with a graph, a failed rebuild leaves the caller's
// store in place, while the appended path applies records directly and keeps those before a
// failure.
Status refresh_index_store(AnchorStore& store, StoreDirectory& directory) {
    Recovery recovery;
    if (Status refreshed = directory.refresh(recovery); !refreshed) return refreshed;
    if (!recovery.appended) {
        Result<AnchorStore> fresh = recovered_store(recovery, store.dimension());
        if (!fresh) return fresh.take_error();
        store = std::move(fresh.value());
        return Ok{};
    }
    for (const RecordView& record : recovery.records) {
        if (Status replayed = replay_index_record(store, record); !replayed) return replayed;
    }
    return Ok{};
}

// The checkpoint header is given the fields planned in the image.
Status checkpoint_index_store(const AnchorStore& store, StoreDirectory& directory) {
    snapshot::Image image = snapshot::index_image(store);
    return directory.checkpoint(image, snapshot::Kind::VectorIndex, image.header.fields);
}

}  // namespace tovi::store
