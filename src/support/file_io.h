// Files by path: buffered descriptor streams, opening for reading, and
// replacing a file as a whole (temporary file, fsync, rename).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/byte_stream.h"
#include "support/error.h"

namespace tovi {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    // Closes now and reports what close() says (a late write error on some
    // file systems).
    Status close();

private:
    int fd_ = -1;
};

// Files are written and read in pieces of this size: fewer system calls,
// and the disk sees large requests.
inline constexpr size_t kFileBufferSize = size_t{1} << 20;

class FdSink final : public ByteSink {
public:
    // With `start_writeback`, the kernel is asked to start writing each
    // further kWritebackStep bytes to the disk as soon as they are handed
    // over, so that a final fsync finds little left to do.
    explicit FdSink(int fd, bool start_writeback = false);

    static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

    // A regular file can be written over where it was written before.
    bool can_overwrite() const override { return regular_file_; }

protected:
    Status drain(const char* data, size_t size) override;
    Status drain_pieces(std::span<const std::string_view> pieces) override;
    Status rewrite(uint64_t offset, std::string_view bytes) override;

private:
    void written(size_t size);

    int fd_;
    bool start_writeback_;
    bool regular_file_;
    uint64_t offset_ = 0;          // bytes written so far
    uint64_t writeback_from_ = 0;  // start of the range not yet sent to the disk
};

class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : ByteSource(kFileBufferSize), fd_(fd) {}

protected:
    Result<size_t> fill(char* into, size_t capacity) override;

private:
    int fd_;
};

// The error of a path that cannot reach the operating system at all.
Error nul_in_path_error();

// How a path looks before opening it for reading.
enum class PathState { Missing, Present };

// Queries `path`, following links: Missing when nothing exists there (no such
// entry, a component that is not a directory, a broken link); a failure for
// every other reason the query fails (permission, loop of links, name too
// long, input/output error).
Result<PathState> query_path(const std::string& path);

// Opens an existing file for reading. A directory is refused with EISDIR. A
// FIFO is opened without waiting for a writer (with none, it reads as empty).
// FIFOs, sockets and character devices stay non-blocking: FdSource waits for
// their data in short polls that a stop request (support/cancellation.h)
// ends; a read or write of a stream in progress asks for a stop before each
// piece.
Result<UniqueFd> open_for_reading(const std::string& path);

// Syncs the entries of `directory` (a new or renamed file's name); file
// systems that cannot sync a directory are taken at their word.
Status sync_directory(const std::string& directory);

// Which step of replace_file() failed.
enum class ReplaceStage {
    Open,   // `path` cannot be opened for writing (or no temporary file can be made)
    Write,  // writing, flushing, syncing or renaming failed
};

// Replaces the file at `path` with what `produce` writes into the sink. The
// bytes go to an unnamed temporary file in the target's directory (a named
// one where the file system has no unnamed files), which is synced, named
// and renamed over the target, and the directory is synced: the target
// always holds either its old or its new complete contents, and a process
// killed while writing leaves no file behind. A symbolic link at `path` is
// followed and the file it points to replaced. On failure the target is
// untouched, the temporary file removed, and `stage` says which step failed.
// After a successful rename, the temporary files of `path`'s pattern that
// killed saves left behind are removed (remove_leftover_temporaries).
// Targets that are not regular files (devices, FIFOs) are written in place;
// no open waits for the other end of a FIFO (one without a reader is ENXIO).
Status replace_file(const std::string& path, const std::function<Status(ByteSink&)>& produce,
                    ReplaceStage& stage);

}  // namespace tovi
