// Temporary files of whole-file replacement: creation, locking, naming, and
// the removal of those that killed saves left behind.
#include "support/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>

namespace tovi {

namespace {

// "." and the target's name, cut to keep the temporary name within NAME_MAX,
// and "."; the process id, ".", a counter and ".tmp" follow.
std::string temporary_prefix(const std::string& target) {
    std::string base = name_of(target);
    if (base.size() > 64) base.resize(64);
    return "." + base + ".";
}

// A temporary name beside `target` that this process has not used yet.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return parent_of(target) + "/" + temporary_prefix(target) + std::to_string(getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

// Whether `name` is `prefix`, digits, ".", digits and ".tmp".
bool has_temporary_pattern(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    auto take_digits = [&name] {
        size_t n = 0;
        while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
        name.remove_prefix(n);
        return n > 0;
    };
    if (!take_digits() || !name.starts_with('.')) return false;
    name.remove_prefix(1);
    return take_digits() && name == ".tmp";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the file's lock and keeps it on a second descriptor of the same open
// file, so that closing the writing descriptor (which reports late write
// errors) does not release it. False when the lock is held elsewhere.
// Where the file system has no such locks the file goes unlocked: no
// clean-up can take a lock there either.
Result<bool> lock_temporary(Temporary& temporary) {
    if (flock(temporary.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    temporary.lock = UniqueFd(fcntl(temporary.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!temporary.lock.valid()) return os_error(errno);
    return true;
}

// The name is still the file's own: a clean-up may have removed the new
// file between its creation and its lock.
bool still_named(const Temporary& temporary) {
    struct stat opened {};
    struct stat named {};
    return fstat(temporary.fd.get(), &opened) == 0 && lstat(temporary.path.c_str(), &named) == 0 &&
           same_file(opened, named);
}

// The entry `name` of the directory `at`, if it is a regular file that no
// save holds locked, checked to be the same file from opening to removal.
void remove_if_abandoned(int at, const char* name) {
    struct stat named {};
    if (fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    UniqueFd fd(openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0 || !same_file(opened, named)) return;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a save still writes it, or no locks here
    struct stat now {};
    if (fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return;
    unlinkat(at, name, 0);
}

}  // namespace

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

Result<Temporary> create_temporary(const std::string& target) {
    // An unnamed file is only given a name through /proc/self/fd (linking a
    // bare descriptor needs a privilege): without /proc, use a named file.
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = open(parent_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Locked before it has a name: no clean-up can ever take it.
            Temporary temporary{std::string(), UniqueFd(fd), UniqueFd()};
            Result<bool> locked = lock_temporary(temporary);
            if (!locked) return locked.take_error();
            return temporary;
        }
        // EOPNOTSUPP: the file system has no unnamed files; EISDIR or
        // EINVAL: the kernel does not know O_TMPFILE.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error(errno);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(target);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return os_error(errno);
            continue;
        }
        Temporary temporary{std::move(name), UniqueFd(fd), UniqueFd()};
        Result<bool> locked = lock_temporary(temporary);
        if (!locked) {
            unlink(temporary.path.c_str());
            return locked.take_error();
        }
        // Otherwise a clean-up found the file before it was locked; it
        // removes the file, and this save takes another name.
        if (locked.value() && still_named(temporary)) return temporary;
    }
    return os_error(EEXIST);
}

Status name_temporary(Temporary& temporary, const std::string& target) {
    const std::string descriptor = "/proc/self/fd/" + std::to_string(temporary.fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(target);
        if (linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary.path = std::move(name);
            return Ok{};
        }
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

void remove_leftover_temporaries(const std::string& target) {
    try {
        const std::string prefix = temporary_prefix(target);
        const int fd = open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(fdopendir(fd), closedir);
        if (!directory) {
            close(fd);
            return;
        }
        while (const dirent* entry = readdir(directory.get())) {
            if (has_temporary_pattern(entry->d_name, prefix)) remove_if_abandoned(dirfd(directory.get()), entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        // Without memory for the names, the leftovers wait for a later save.
    }
}

}  // namespace tovi
