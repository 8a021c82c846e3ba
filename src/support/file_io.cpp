// File descriptors, reading by path and whole-file replacement.
#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace tovi {

namespace {

// Enough to tell a loop of links from a long chain, as the kernel does.
constexpr int kMaxLinkHops = 40;

std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

// Creates a fresh, unused file name beside `target` and opens it.
Result<std::pair<std::string, UniqueFd>> create_temporary(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    std::string base = name_of(target);
    if (base.size() > 64) base.resize(64);  // keep the name within NAME_MAX
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = parent_of(target) + "/." + base + "." + std::to_string(getpid()) + "." +
                           std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(std::move(name), UniqueFd(fd));
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

Status sync_directory(const std::string& directory) {
    UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    if (fsync(dir.get()) != 0 && errno != EINVAL) return os_error(errno);
    return Ok{};
}

Status write_in_place(const std::string& path, const std::function<Status(ByteSink&)>& produce,
                      ReplaceStage& stage) {
    stage = ReplaceStage::Open;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return os_error(errno);
    stage = ReplaceStage::Write;
    FdSink sink(fd.get());
    if (Status s = produce(sink); !s) return s;
    if (Status s = sink.flush(); !s) return s;
    return fd.close();
}

}  // namespace

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status UniqueFd::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return Ok{};
}

Status FdSink::drain(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return Ok{};
}

Result<size_t> FdSource::fill(char* into, size_t capacity) {
    while (true) {
        const ssize_t n = ::read(fd_, into, capacity);
        if (n >= 0) return static_cast<size_t>(n);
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
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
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
    Result<std::pair<std::string, UniqueFd>> temporary = create_temporary(target);
    if (!temporary) {
        if (!exists) {
            // Report what opening the target itself says, which names the
            // real problem (missing directory, permission) as a direct open
            // would; remove the file should the probe unexpectedly succeed.
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return os_error(errno);
            ::close(fd);
            unlink(target.c_str());
        }
        return temporary.take_error();
    }
    const std::string& temp_path = temporary.value().first;
    UniqueFd& fd = temporary.value().second;

    stage = ReplaceStage::Write;
    auto fail = [&](Error error) -> Status {
        fd.reset();
        unlink(temp_path.c_str());
        return error;
    };
    // The new file keeps the permission bits of the one it replaces.
    if (exists && fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(os_error(errno));
    FdSink sink(fd.get());
    if (Status s = produce(sink); !s) return fail(s.take_error());
    if (Status s = sink.flush(); !s) return fail(s.take_error());
    if (fsync(fd.get()) != 0) return fail(os_error(errno));
    if (Status s = fd.close(); !s) return fail(s.take_error());
    if (rename(temp_path.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    return sync_directory(parent_of(target));
}

}  // namespace tovi
