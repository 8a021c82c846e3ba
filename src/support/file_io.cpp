// File descriptors, reading by path and whole-file replacement.
#include "support/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "support/cancellation.h"
#include "support/temporary_file.h"

namespace tovi {

namespace {

// Enough to tell a loop of links from a long chain, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Follows symbolic links at the last component of `path` so that the link is
// kept and the file it names is replaced. A missing final target is fine (it
// is created); a loop of links is ELOOP as open() would say.
Result<std::string> resolve_links(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return os_error(errno);
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') {
            path = std::move(target);
        } else {
            path = parent_of(path) + "/" + target;
        }
    }
    return os_error(ELOOP);
}

Status set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return Ok{};
}

// FIFOs, sockets and character devices may keep a read or write waiting for
// the other end for ever. Their descriptors stay non-blocking, and the
// streams wait in short polls instead, so that a stop request (Ctrl-C) ends
// the wait; regular files never wait that way.
bool may_wait_for_peer(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

// Waits until `fd` is ready for `events`, asking for a stop between polls.
constexpr int kPeerPollMs = 5;
Status wait_for_peer(int fd, short events) {
    for (;;) {
        if (stop_requested()) return stopped_error();
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, kPeerPollMs);
        if (n > 0) return Ok{};
        if (n < 0 && errno != EINTR) return os_error(errno);
    }
}

// Devices and FIFOs: written where they are. Opening does not wait: a FIFO
// without a reader is ENXIO at once; writes then wait for the reader in
// polls. A descriptor that is none of may_wait_for_peer's kinds blocks.
Status write_in_place(const std::string& path, const std::function<Status(ByteSink&)>& produce,
                      ReplaceStage& stage) {
    stage = ReplaceStage::Open;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!may_wait_for_peer(st.st_mode)) {
        if (Status s = set_blocking(fd.get()); !s) return s;
    }
    stage = ReplaceStage::Write;
    FdSink sink(fd.get());
    if (Status s = produce(sink); !s) return s;
    if (Status s = sink.flush(); !s) return s;
    return fd.close();
}

}  // namespace

Status sync_directory(const std::string& directory) {
    UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    if (fsync(dir.get()) != 0 && errno != EINVAL) return os_error(errno);
    return Ok{};
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status UniqueFd::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return Ok{};
}

FdSink::FdSink(int fd, bool start_writeback)
    : ByteSink(kFileBufferSize), fd_(fd), start_writeback_(start_writeback), regular_file_(false) {
    struct stat st {};
    regular_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Status FdSink::rewrite(uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        if (stop_requested()) return stopped_error();
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return os_error(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return Ok{};
}

Status FdSink::drain(const char* data, size_t size) {
    const std::string_view piece(data, size);
    return drain_pieces({&piece, 1});
}

Status FdSink::drain_pieces(std::span<const std::string_view> pieces) {
    // One writev for up to kMaxPieces pieces, continued after a short write.
    constexpr size_t kMaxPieces = 64;
    size_t next = 0;   // first piece not wholly written
    size_t done = 0;   // bytes of it already written
    while (next < pieces.size()) {
        iovec vectors[kMaxPieces];
        int count = 0;
        // With writeback started as it goes, one call hands over at most a
        // writeback step, so the disk works while the next step is copied
        // (a single call of a large piece would leave it all to the fsync).
        size_t budget = start_writeback_ ? static_cast<size_t>(kWritebackStep) : SIZE_MAX;
        for (size_t i = next; i < pieces.size() && count < static_cast<int>(kMaxPieces) && budget != 0;
             ++i, ++count) {
            const size_t skip = i == next ? done : 0;
            const size_t length = std::min(pieces[i].size() - skip, budget);
            vectors[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
            vectors[count].iov_len = length;
            budget -= length;
        }
        if (stop_requested()) return stopped_error();
        ssize_t n = ::writev(fd_, vectors, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (Status s = wait_for_peer(fd_, POLLOUT); !s) return s;
                continue;
            }
            return os_error(errno);
        }
        written(static_cast<size_t>(n));
        auto left = static_cast<size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - done) {
            left -= pieces[next].size() - done;
            done = 0;
            ++next;
        }
        done += left;
    }
    return Ok{};
}

void FdSink::written(size_t size) {
    offset_ += size;
    if (!start_writeback_ || offset_ - writeback_from_ < kWritebackStep) return;
    // Only a hint: a file system that cannot do it loses nothing.
    (void)sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(offset_ - writeback_from_),
                          SYNC_FILE_RANGE_WRITE);
    writeback_from_ = offset_;
}

Result<size_t> FdSource::fill(char* into, size_t capacity) {
    while (true) {
        if (stop_requested()) return stopped_error();
        const ssize_t n = ::read(fd_, into, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN) {
            if (Status s = wait_for_peer(fd_, POLLIN); !s) return s.take_error();
            continue;
        }
        if (errno != EINTR) return os_error(errno);
    }
}

Error nul_in_path_error() { return Error("file name contained an unexpected NUL byte"); }

Result<PathState> query_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return nul_in_path_error();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return PathState::Present;
    if (errno == ENOENT || errno == ENOTDIR) return PathState::Missing;
    return os_error(errno);
}

Result<UniqueFd> open_for_reading(const std::string& path) {
    if (path.find('\0') != std::string::npos) return nul_in_path_error();
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly forever.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!may_wait_for_peer(st.st_mode)) {
        if (Status s = set_blocking(fd.get()); !s) return s.take_error();
    }
    return fd;
}

Status replace_file(const std::string& path, const std::function<Status(ByteSink&)>& produce,
                    ReplaceStage& stage) {
    stage = ReplaceStage::Open;
    if (path.find('\0') != std::string::npos) return nul_in_path_error();
    Result<std::string> resolved = resolve_links(path);
    if (!resolved) return resolved.take_error();
    const std::string& target = resolved.value();

    // Ask open() itself whether the target can be written, so that a
    // directory, a missing parent or a missing permission is reported with
    // the error a direct open would give. The probe neither creates nor
    // truncates anything.
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return write_in_place(target, produce, stage);
        UniqueFd probe(open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
        if (!probe.valid()) return os_error(errno);
    }

    if (!exists) {
        if (target.empty()) return os_error(ENOENT);
        // The temporary name is short; a final name too long for the
        // directory would only show at the rename.
        const long name_max = pathconf(parent_of(target).c_str(), _PC_NAME_MAX);
        if (name_max > 0 && name_of(target).size() > static_cast<size_t>(name_max)) return os_error(ENAMETOOLONG);
    }
    Result<Temporary> temporary = create_temporary(target);
    if (!temporary) {
        if (!exists) {
            // Report what opening the target itself says, which names the
            // real problem (missing directory, permission) as a direct open
            // would; remove the file should the probe unexpectedly succeed.
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
            if (fd < 0) return os_error(errno);
            ::close(fd);
            unlink(target.c_str());
        }
        return temporary.take_error();
    }
    Temporary& temp = temporary.value();

    stage = ReplaceStage::Write;
    auto fail = [&](Error error) -> Status {
        temp.fd.reset();
        if (!temp.path.empty()) unlink(temp.path.c_str());
        return error;
    };
    // The new file keeps the permission bits of the one it replaces.
    if (exists && fchmod(temp.fd.get(), st.st_mode & 07777) != 0) return fail(os_error(errno));
    FdSink sink(temp.fd.get(), true);
    if (Status s = produce(sink); !s) return fail(s.take_error());
    if (Status s = sink.flush(); !s) return fail(s.take_error());
    if (fsync(temp.fd.get()) != 0) return fail(os_error(errno));
    // Only now, complete and on disk, does the file get a name, and then at
    // once the target's.
    if (temp.path.empty()) {
        if (Status s = name_temporary(temp, target); !s) return fail(s.take_error());
    }
    if (Status s = temp.fd.close(); !s) return fail(s.take_error());
    if (rename(temp.path.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    temp.lock.reset();
    Status synced = sync_directory(parent_of(target));
    // What saves killed between naming and renaming their files left.
    remove_leftover_temporaries(target);
    return synced;
}

}  // namespace tovi
