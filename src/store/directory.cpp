// The store directory: opening and recovery, the lock, appends, checkpoints
// and a reader's refresh.
#include "store/directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "snapshot/image.h"
#include "support/crc32c.h"
#include "support/temporary_file.h"

namespace tovi::store {

namespace {

// Every journal begins with these eight bytes; read_journal_header rejects a file that does not.
constexpr char kJournalMagic[8] = {'T', 'O', 'V', 'I', 'J', 'R', 'N', 'L'};
constexpr uint32_t kJournalVersion = 1;
// magic 8 | version 4 | kind 4 | parameter 8 | first sequence 8 | CRC-32C 4 | zero 4
constexpr size_t kJournalHeaderSize = 40;
// A reader retries when a checkpoint replaces the files between its reads.
constexpr int kReaderAttempts = 16;

// Builds the 40-byte header in the layout above, in native byte order; the last four bytes stay
// zero.
std::string journal_header(snapshot::Kind kind, uint64_t parameter, uint64_t first_sequence) {
    char bytes[kJournalHeaderSize] = {};
    const auto kind_code = static_cast<uint32_t>(kind);
    std::memcpy(bytes, kJournalMagic, 8);
    std::memcpy(bytes + 8, &kJournalVersion, 4);
    std::memcpy(bytes + 12, &kind_code, 4);
    std::memcpy(bytes + 16, &parameter, 8);
    std::memcpy(bytes + 24, &first_sequence, 8);
    // The checksum covers bytes 0 to 31, everything before the checksum itself.
    const uint32_t crc = crc32c(0, bytes, 32);
    std::memcpy(bytes + 32, &crc, 4);
    return std::string(bytes, kJournalHeaderSize);
}

// Puts the stored value first and the value given at open second.
Error parameter_error(uint64_t stored, uint64_t given) {
    return Error("存储维度不匹配: 存储为 " + std::to_string(stored) + ", 打开为 " + std::to_string(given));
}

// The first sequence number of a journal whose header checks.
Result<uint64_t> read_journal_header(std::string_view bytes, snapshot::Kind kind, uint64_t parameter) {
    // Zeroed so that a short input leaves nothing unset; the size test below rejects it anyway.
    uint32_t version = 0, kind_code = 0, crc = 0;
    uint64_t stored = 0, first = 0;
    if (bytes.size() >= kJournalHeaderSize) {
        std::memcpy(&version, bytes.data() + 8, 4);
        std::memcpy(&kind_code, bytes.data() + 12, 4);
        std::memcpy(&stored, bytes.data() + 16, 8);
        std::memcpy(&first, bytes.data() + 24, 8);
        std::memcpy(&crc, bytes.data() + 32, 4);
    }
    // A first sequence of 0 is rejected with the rest, so recover's first - 1 cannot wrap below
    // zero.
    if (bytes.size() < kJournalHeaderSize || std::memcmp(bytes.data(), kJournalMagic, 8) != 0 ||
        version != kJournalVersion || kind_code != static_cast<uint32_t>(kind) ||
        crc != crc32c(0, bytes.data(), 32) || first == 0) {
        return Error("日志文件头损坏");
    }
    // Tested only after the checksum, so a sound header written with another parameter gets its
    // own error rather than the corruption one.
    if (stored != parameter) return parameter_error(stored, parameter);
    return first;
}

// The bytes of `fd` from `offset` to its end.
Status read_rest(int fd, uint64_t offset, std::string& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return os_error(errno);
    const auto size = static_cast<uint64_t>(st.st_size);
    out.clear();
    // An offset at or past the end yields an empty out and success.
    if (size <= offset) return Ok{};
    out.resize(static_cast<size_t>(size - offset));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;  // shortened meanwhile: a reader takes what is there
        done += static_cast<size_t>(n);
    }
    // out keeps only the bytes read, so a file shortened during the read yields fewer bytes rather
    // than trailing zeros.
    out.resize(done);
    return Ok{};
}

// The identity of the file at `path`; zeros when it is missing.
Status identity_of(const std::string& path, dev_t& device, ino_t& inode) {
    struct stat st {};
    device = 0;
    inode = 0;
    // A missing file is no error: device and inode stay 0, which recover takes as no checkpoint.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? Status(Ok{}) : Status(os_error(errno));
    device = st.st_dev;
    inode = st.st_ino;
    return Ok{};
}

Status truncate_and_sync(int fd, uint64_t length) {
    // Retried on EINTR; the sync then makes the new length durable before the caller goes on.
    while (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    if (fdatasync(fd) != 0) return os_error(errno);
    return Ok{};
}

}  // namespace

// EBADF under kNotWritable: what the writing calls return on a reader or a closed directory.
Error not_writable_error() { return os_error(EBADF, kNotWritable); }

StoreDirectory::~StoreDirectory() {
    // Syncs a writer's journal so records appended with sync off reach the disk; a destructor
    // cannot report a failure, so it is dropped.
    if (mode_ == Mode::Writer && journal_.valid()) (void)fdatasync(journal_.get());
}

Result<StoreDirectory> StoreDirectory::open(const std::string& path, snapshot::Kind kind, uint64_t parameter,
                                            const StoreOptions& options, Recovery& recovery) {
    // A NUL would end the path early at the system call and name another file.
    if (path.find('\0') != std::string::npos) return nul_in_path_error();
    StoreDirectory directory;
    directory.path_ = path;
    directory.kind_ = kind;
    directory.parameter_ = parameter;
    directory.sync_ = options.sync;
    directory.mode_ = options.read_only ? Mode::Reader : Mode::Writer;
    if (!options.read_only) {
        // A newly made directory's entry is made durable by syncing its parent.
        if (mkdir(path.c_str(), 0777) == 0) {
            if (Status synced = sync_directory(parent_of(path)); !synced) return synced.take_error();
        } else if (errno != EEXIST) {
            return os_error(errno);
        }
        // Only a writer takes the lock; a reader takes none and instead checks file identities and
        // retries when the files change under it.
        directory.lock_ = UniqueFd(::open(directory.file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!directory.lock_.valid()) return os_error(errno);
        // flock belongs to the open file: a second open in this process
        // conflicts as one in another process does.
        if (flock(directory.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return os_error(EWOULDBLOCK, "存储已被另一个写入者打开");
            return os_error(errno);
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    if (Status recovered = directory.recover(recovery); !recovered) return recovered.take_error();
    return directory;
}

Status StoreDirectory::recover(Recovery& recovery) {
    const std::string checkpoint_path = file("checkpoint.snap");
    const std::string journal_path = file("journal");
    // Each attempt starts from cleared results; a retry comes only while attempt + 1 <
    // kReaderAttempts.
    for (int attempt = 0;; ++attempt) {
        recovery.checkpoint.reset();
        recovery.records.clear();
        recovery.journal.clear();
        recovery.appended = false;
        uint64_t checkpoint_sequence = 0;
        // The checkpoint, checked to be the file its path named before and
        // after mapping it (a reader races the writer's renames).
        dev_t device = 0;
        ino_t inode = 0;
        // The identity is taken before the open and again after it; a mismatch means the mapping
        // may be of a file the path no longer names.
        if (Status s = identity_of(checkpoint_path, device, inode); !s) return s;
        if (inode != 0) {
            Result<snapshot::SnapshotReader> reader = snapshot::SnapshotReader::open_file(checkpoint_path, kind_, true);
            if (!reader) {
                // A reader retries, as the file may have been replaced while it opened it; a
                // writer reports the failure at once.
                if (mode_ == Mode::Reader && attempt + 1 < kReaderAttempts) continue;
                return Error::with_cause("检查点损坏", reader.take_error());
            }
            dev_t device_after = 0;
            ino_t inode_after = 0;
            if (Status s = identity_of(checkpoint_path, device_after, inode_after); !s) return s;
            if (device_after != device || inode_after != inode) {
                if (attempt + 1 < kReaderAttempts) continue;
                return Error("检查点在打开时被替换");
            }
            // The checkpoint's sequence: the last record its contents already include.
            checkpoint_sequence = reader.value().header().fields[kCheckpointSequenceField];
            recovery.checkpoint.emplace(std::move(reader.value()));
        }
        // Kept so that refresh can tell whether the checkpoint has since been replaced.
        checkpoint_device_ = device;
        checkpoint_inode_ = inode;

        const int flags = (mode_ == Mode::Writer ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        journal_ = UniqueFd(::open(journal_path.c_str(), flags));
        journal_device_ = 0;
        journal_inode_ = 0;
        journal_end_ = 0;
        // With no journal the store ends at the checkpoint's sequence, 0 when there is no
        // checkpoint.
        journal_last_ = checkpoint_sequence;
        last_sequence_ = checkpoint_sequence;
        torn_tail_ = false;
        if (!journal_.valid()) {
            if (errno != ENOENT) return os_error(errno);
            return Ok{};  // a new store, or one whose journal the writer restarts
        }
        struct stat st {};
        if (fstat(journal_.get(), &st) != 0) return os_error(errno);
        journal_device_ = st.st_dev;
        journal_inode_ = st.st_ino;
        if (Status read = read_rest(journal_.get(), 0, recovery.journal); !read) return read;
        Result<uint64_t> first = read_journal_header(recovery.journal, kind_, parameter_);
        if (!first) return first.take_error();
        // Example: a checkpoint at 10 and a journal starting at 11 join up; a journal starting at
        // 15 would leave records 11 to 14 unseen.
        if (first.value() > checkpoint_sequence + 1) {
            // The journal is newer than the checkpoint read: a checkpoint
            // came between the two reads.
            if (mode_ == Mode::Reader && attempt + 1 < kReaderAttempts) continue;
            return Error("检查点与日志不连续");
        }
        const std::string_view records = std::string_view(recovery.journal).substr(kJournalHeaderSize);
        // The records start after the header; first - 1 is the sequence before the first record,
        // and the header size is the records' offset in the file.
        Result<Scan> scan = scan_records(records, first.value() - 1, kJournalHeaderSize);
        if (!scan) return scan.take_error();
        for (const RecordView& record : scan.value().records) {
            // Records at or below the checkpoint's sequence are already in it and are skipped.
            if (record.sequence > checkpoint_sequence) recovery.records.push_back(record);
        }
        // Bytes past the last whole record are a torn tail, left by an append cut short;
        // finish_recovery cuts them off for a writer.
        journal_end_ = kJournalHeaderSize + scan.value().valid_end;
        torn_tail_ = journal_end_ < recovery.journal.size();
        // Example: a journal starting at 11 with 5 whole records ends at 15.
        journal_last_ = first.value() - 1 + scan.value().records.size();
        // The maximum covers a journal that ends before the checkpoint, which finish_recovery then
        // restarts.
        last_sequence_ = std::max(journal_last_, checkpoint_sequence);
        return Ok{};
    }
}

Status StoreDirectory::finish_recovery() {
    if (mode_ != Mode::Writer) return Ok{};
    // No journal, or one that ends before the checkpoint (records lost to a
    // crash with sync off): a fresh journal goes on from the checkpoint.
    if (!journal_.valid() || journal_last_ < last_sequence_) return restart_journal(last_sequence_ + 1);
    if (torn_tail_) {
        if (Status cut = truncate_and_sync(journal_.get(), journal_end_); !cut) return cut;
        torn_tail_ = false;
    }
    return Ok{};
}

// Replaces the journal with a header-only file through replace_file, then opens the new file
// read-write, since the old descriptor names the replaced one.
Status StoreDirectory::restart_journal(uint64_t first_sequence) {
    const std::string journal_path = file("journal");
    const std::string header = journal_header(kind_, parameter_, first_sequence);
    ReplaceStage stage{};
    Status replaced = replace_file(
        journal_path, [&](ByteSink& sink) { return sink.append(header) ? Status(Ok{}) : Status(sink.failure()); },
        stage);
    if (!replaced) return replaced;
    UniqueFd fd(::open(journal_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    journal_ = std::move(fd);
    journal_end_ = kJournalHeaderSize;
    // So that the next append, at last_sequence_ + 1, is the journal's first record.
    journal_last_ = first_sequence - 1;
    return Ok{};
}

Status StoreDirectory::append(uint32_t kind, std::string_view payload) {
    if (mode_ != Mode::Writer) return not_writable_error();
    if (payload.size() > kMaxPayload) return Error("日志记录过大");
    // Sequences run on from last_sequence_, which after finish_recovery equals journal_last_.
    const uint64_t sequence = last_sequence_ + 1;
    RecordFrame frame = frame_record(kind, sequence, payload);
    iovec pieces[3] = {{frame.header, kRecordHeaderSize},
                       {const_cast<char*>(payload.data()), payload.size()},
                       {frame.trailer, kRecordTrailerSize}};
    const size_t total = kRecordOverhead + payload.size();
    size_t done = 0;
    int first = 0;
    while (done < total) {
        // Positioned writes at the journal's end, so a retry after EINTR or a short write rewrites
        // nothing.
        const ssize_t n = pwritev(journal_.get(), pieces + first, 3 - first, static_cast<off_t>(journal_end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first, as the truncation below may change it; cutting back to
            // journal_end_ leaves no partial record.
            const int code = errno;
            (void)ftruncate(journal_.get(), static_cast<off_t>(journal_end_));
            return os_error(code);
        }
        done += static_cast<size_t>(n);
        // Skip what was written.
        auto left = static_cast<size_t>(n);
        while (first < 3 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
        if (first < 3) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    // With sync on, success means the record is on disk; a failed sync cuts the record off again.
    if (sync_ && fdatasync(journal_.get()) != 0) {
        const int code = errno;
        (void)ftruncate(journal_.get(), static_cast<off_t>(journal_end_));
        return os_error(code);
    }
    // Where the last record began, so discard_last can remove just that one.
    discard_end_ = journal_end_;
    journal_end_ += total;
    journal_last_ = sequence;
    last_sequence_ = sequence;
    return Ok{};
}

Status StoreDirectory::discard_last() {
    // After one discard journal_end_ equals discard_end_, so a second call does nothing.
    if (mode_ != Mode::Writer || journal_end_ == discard_end_) return Ok{};
    if (Status cut = truncate_and_sync(journal_.get(), discard_end_); !cut) {
        // The record stays: nothing more may follow it.
        mode_ = Mode::Closed;
        return cut;
    }
    journal_end_ = discard_end_;
    // Both counters step back over the one record removed.
    --journal_last_;
    --last_sequence_;
    return Ok{};
}

Status StoreDirectory::sync() {
    if (mode_ == Mode::Closed) return not_writable_error();
    // A reader has nothing to sync and succeeds.
    if (mode_ == Mode::Writer && fdatasync(journal_.get()) != 0) return os_error(errno);
    return Ok{};
}

Status StoreDirectory::close() {
    if (mode_ == Mode::Closed) return Ok{};
    // The mode becomes Closed even when the sync fails; the journal is closed before the lock is
    // released, and the sync's result is returned.
    Status synced = mode_ == Mode::Writer ? sync() : Status(Ok{});
    mode_ = Mode::Closed;
    journal_.reset();
    lock_.reset();
    return synced;
}

Status StoreDirectory::checkpoint(snapshot::Image& image, snapshot::Kind kind, snapshot::Fields fields) {
    if (mode_ != Mode::Writer) return not_writable_error();
    // The checkpoint records the last sequence it includes, which recover later compares with the
    // journal's first.
    fields[kCheckpointSequenceField] = last_sequence_;
    image.plan(kind, fields);
    if (Status saved = snapshot::save_image(file("checkpoint.snap"), image); !saved) return saved;
    if (Status s = identity_of(file("checkpoint.snap"), checkpoint_device_, checkpoint_inode_); !s) return s;
    // A crash before the restart leaves the old journal, whose records up to the checkpoint
    // recover skips.
    return restart_journal(last_sequence_ + 1);
}

Status StoreDirectory::refresh(Recovery& recovery) {
    if (mode_ == Mode::Closed) return not_writable_error();
    recovery.records.clear();
    recovery.checkpoint.reset();
    // true means the records go on from the state already held; recover below sets it back to
    // false when the files were replaced.
    recovery.appended = true;
    if (mode_ == Mode::Writer) return Ok{};  // a writer holds every record
    dev_t device = 0, journal_device = 0;
    ino_t inode = 0, journal_inode = 0;
    if (Status s = identity_of(file("checkpoint.snap"), device, inode); !s) return s;
    if (Status s = identity_of(file("journal"), journal_device, journal_inode); !s) return s;
    // A replaced checkpoint or journal, or no open journal, calls for a full recover from the
    // start.
    if (device != checkpoint_device_ || inode != checkpoint_inode_ || journal_device != journal_device_ ||
        journal_inode != journal_inode_ || !journal_.valid()) {
        return recover(recovery);
    }
    // Reads only the bytes past those already taken, starting at journal_end_.
    if (Status read = read_rest(journal_.get(), journal_end_, recovery.journal); !read) return read;
    Result<Scan> scan = scan_records(recovery.journal, journal_last_, journal_end_);
    if (!scan) return scan.take_error();
    for (const RecordView& record : scan.value().records) {
        if (record.sequence > last_sequence_) recovery.records.push_back(record);
    }
    // A partial record at the end is not counted, so the next refresh reads it again from the
    // valid end.
    journal_end_ += scan.value().valid_end;
    journal_last_ += scan.value().records.size();
    last_sequence_ = std::max(last_sequence_, journal_last_);
    return Ok{};
}

}  // namespace tovi::store
