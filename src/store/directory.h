// A store directory: a checkpoint in the snapshot format and the journal of
// the writes after it, with one writer at a time and any number of readers.
//
//   {directory}/checkpoint.snap  the state up to a numbered record (field 11
//                                of its header: the last record it holds);
//                                absent until the first checkpoint
//   {directory}/journal          a 40-byte header, then records (record.h)
//   {directory}/lock             the writer's flock
//
// A writer appends each record at the end of the journal (one write, then
// fdatasync when syncing), so the journal's length is the end of its last
// record. A checkpoint replaces checkpoint.snap by rename, then replaces the
// journal by an empty one starting at the next number: a crash between the
// two leaves a journal whose records the checkpoint already holds, which
// recovery skips by their numbers. Readers take no lock; what they mapped
// and read stays theirs when files are replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "snapshot/container.h"
#include "snapshot/image.h"
#include "snapshot/reader.h"
#include "store/record.h"
#include "support/error.h"
#include "support/file_io.h"

namespace tovi::store {

// The header field of a checkpoint that names the last record it holds.
inline constexpr size_t kCheckpointSequenceField = snapshot::kStoreSequenceField;

// The refusal of a write to a store that is closed or read-only, or to an
// object not opened from a directory.
inline constexpr const char* kNotWritable = "存储已关闭或只读";
Error not_writable_error();

struct StoreOptions {
    bool sync = true;
    bool read_only = false;
};

// What an open or a refresh found: the checkpoint to load (none before the
// first) and the journal's records after it, in order.
struct Recovery {
    std::optional<snapshot::SnapshotReader> checkpoint;
    std::string journal;  // the bytes the records point into
    std::vector<RecordView> records;
    // A refresh that found only new records: they follow what is loaded.
    bool appended = false;
};

class StoreDirectory {
public:
    // Opens `path` (created when missing, its parent must exist) for a store
    // of `kind` whose parameter (an index's dimension, 0 for a graph) is
    // `parameter`. A writer takes the lock first (BlockingIOError-bound
    // EWOULDBLOCK when held). Fails, changing no file, when the checkpoint
    // or the journal fail their checks or hold another parameter.
    static Result<StoreDirectory> open(const std::string& path, snapshot::Kind kind, uint64_t parameter,
                                       const StoreOptions& options, Recovery& recovery);

    StoreDirectory(StoreDirectory&&) noexcept = default;
    StoreDirectory& operator=(StoreDirectory&&) noexcept = default;
    ~StoreDirectory();

    // After the recovered records are applied: a writer cuts a torn last
    // record off the journal.
    Status finish_recovery();

    bool writable() const { return mode_ == Mode::Writer; }
    bool closed() const { return mode_ == Mode::Closed; }

    // Appends one record (durable on return when syncing); not_writable_error()
    // unless this is an open writer. A failed append leaves the journal as
    // it was.
    Status append(uint32_t kind, std::string_view payload);
    // Takes the last appended record back (the write it described failed).
    Status discard_last();
    // Makes every appended record durable.
    Status sync();
    // Syncs and releases the directory; later writes are refused.
    Status close();

    // Writes `image` (planned with `fields`) as the new checkpoint holding
    // every record so far, then starts an empty journal.
    Status checkpoint(snapshot::Image& image, snapshot::Kind kind, snapshot::Fields fields);

    // A reader's catch-up: new records of the same journal (appended), or a
    // whole new recovery when the checkpoint or the journal was replaced;
    // no records at all when nothing changed.
    Status refresh(Recovery& recovery);

private:
    enum class Mode { Writer, Reader, Closed };
    StoreDirectory() = default;
    std::string file(const char* name) const { return path_ + "/" + name; }
    Status recover(Recovery& recovery);
    Status restart_journal(uint64_t first_sequence);

    std::string path_;
    snapshot::Kind kind_ = snapshot::Kind::VectorIndex;
    uint64_t parameter_ = 0;
    bool sync_ = true;
    Mode mode_ = Mode::Reader;
    UniqueFd lock_;
    UniqueFd journal_;
    uint64_t journal_end_ = 0;     // end of the last valid record
    uint64_t journal_last_ = 0;    // the journal's last valid record
    uint64_t last_sequence_ = 0;   // the last record held (checkpoint or journal)
    uint64_t discard_end_ = 0;     // journal end before the last append
    // What a reader has loaded: the files' identities, to tell a replacement.
    dev_t checkpoint_device_ = 0;
    ino_t checkpoint_inode_ = 0;
    dev_t journal_device_ = 0;
    ino_t journal_inode_ = 0;
    bool torn_tail_ = false;
};

}  // namespace tovi::store
