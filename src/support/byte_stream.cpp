// Buffer management of ByteSink and ByteSource.
#include "support/byte_stream.h"

#include <cerrno>

namespace tovi {

// An `n` above the buffer's capacity can never fit, so it gets nullptr at once; otherwise flushing
// moves the cursor back to the buffer's start and leaves the whole capacity free.
char* ByteSink::reserve_slow(size_t n) {
    if (failure_ || n > capacity_) return nullptr;
    if (!flush().ok()) return nullptr;
    return cursor_;
}

bool ByteSink::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // A full buffer is drained before copying; the failure check after it also stops on a
        // failure recorded by an earlier call while room remains.
        if (cursor_ == end_ && !flush().ok()) return false;
        if (failure_) return false;
        size_t room = static_cast<size_t>(end_ - cursor_);
        size_t n = bytes.size() < room ? bytes.size() : room;
        std::memcpy(cursor_, bytes.data(), n);
        cursor_ += n;
        bytes.remove_prefix(n);
    }
    return !failure_;
}

bool ByteSink::record(Status drained) {
    if (!drained) failure_ = std::make_unique<Error>(drained.take_error());
    return !failure_;
}

Status ByteSink::flush() {
    if (failure_) return *failure_;
    // The cursor is reset before draining, so a failed drain still drops the buffered bytes; the
    // stored failure makes later calls fail anyway.
    const size_t size = static_cast<size_t>(cursor_ - buffer_.get());
    cursor_ = buffer_.get();
    if (size == 0) return Ok{};
    if (!record(drain(buffer_.get(), size))) return *failure_;
    return Ok{};
}

bool ByteSink::write_pieces(std::span<const std::string_view> pieces) {
    if (!flush().ok()) return false;
    return record(drain_pieces(pieces));
}

Status ByteSink::overwrite(uint64_t offset, std::string_view bytes) {
    if (Status s = flush(); !s) return s;
    if (!record(rewrite(offset, bytes))) return *failure_;
    return Ok{};
}

// ESPIPE, the error for seeking on a pipe, is the default for sinks that cannot go back.
Status ByteSink::rewrite(uint64_t, std::string_view) { return os_error(ESPIPE); }

Status ByteSink::drain_pieces(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
        if (Status s = drain(piece.data(), piece.size()); !s) return s;
    }
    return Ok{};
}

Result<size_t> ByteSource::refill() {
    // The previous fill's length is added to base_ so offset_of stays absolute: after a first fill
    // of 8192 bytes, the next buffer starts at offset 8192.
    base_ += static_cast<uint64_t>(limit_ - buffer_);
    cursor_ = limit_ = buffer_;
    if (at_end_) return size_t{0};
    Result<size_t> got = fill(buffer_, capacity_);
    if (!got) {
        buffer_[0] = 0;
        return got;
    }
    // Once fill reports the end, later refills return 0 without calling fill again.
    if (got.value() == 0) at_end_ = true;
    limit_ = buffer_ + got.value();
    // The 0 sentinel goes right after the new bytes; kPadding bytes past the capacity keep this in
    // bounds even for a full fill.
    buffer_[got.value()] = 0;
    return got;
}

}  // namespace tovi
