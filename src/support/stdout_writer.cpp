// The standard-output writer and its process-wide lock.
#include "support/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tovi {

namespace {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Status write_stdout(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(stdout_lock());
    const char* next = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        if (written < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // No standard output at all: the text has nowhere to go.
            if (code == EBADF) return Ok{};
            return Error("failed printing to stdout: " + os_error(code).message());
        }
        if (written == 0) return Error("failed printing to stdout: failed to write whole buffer");
        next += written;
        left -= static_cast<size_t>(written);
    }
    return Ok{};
}

}  // namespace tovi
