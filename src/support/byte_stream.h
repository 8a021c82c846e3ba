// Buffered byte sinks and sources: the streaming ends of the index file.
//
// Both keep a buffer (8192 bytes unless the subclass asks for more) and hand
// whole buffers to a subclass (a file descriptor, a string in tests). The
// writer and the reader work on the buffer directly, so the per-byte cost is
// a pointer comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tovi {

inline constexpr size_t kStreamBufferSize = 8192;

class ByteSink {
public:
    explicit ByteSink(size_t capacity = kStreamBufferSize)
        : buffer_(new char[capacity]), cursor_(buffer_.get()), end_(buffer_.get() + capacity), capacity_(capacity) {}
    virtual ~ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Returns a pointer to `n` writable bytes (n <= kStreamBufferSize), draining
    // the buffer first when it lacks room; nullptr once a drain has failed.
    char* reserve(size_t n) {
        if (static_cast<size_t>(end_ - cursor_) >= n) return cursor_;
        return reserve_slow(n);
    }
    void commit(char* new_cursor) { cursor_ = new_cursor; }

    // Appends bytes of any length; false once a drain has failed.
    bool append(std::string_view bytes);
    bool put(char c) {
        char* p = reserve(1);
        if (p == nullptr) return false;
        *p = c;
        cursor_ = p + 1;
        return true;
    }

    // Drains what is buffered, then hands over `pieces` in order without
    // copying them; false once a drain has failed.
    bool write_pieces(std::span<const std::string_view> pieces);

    // Drains what is buffered. The first failure sticks: later calls fail too.
    Status flush();

    // Whether overwrite() can replace bytes already handed over (a regular
    // file, memory); a stream (a FIFO, a device) cannot go back.
    virtual bool can_overwrite() const { return false; }
    // Drains what is buffered, then replaces bytes.size() bytes already
    // handed over, from `offset` on (only where can_overwrite()).
    Status overwrite(uint64_t offset, std::string_view bytes);
    bool failed() const { return failure_ != nullptr; }
    // The first drain failure (valid only when failed()).
    const Error& failure() const { return *failure_; }

protected:
    // Hands `size` bytes to the destination, all of them or a failure.
    virtual Status drain(const char* data, size_t size) = 0;
    // The same for several pieces in order (one system call where it can).
    virtual Status drain_pieces(std::span<const std::string_view> pieces);
    // Writes `bytes` over earlier ones at `offset` (see overwrite()).
    virtual Status rewrite(uint64_t offset, std::string_view bytes);

private:
    char* reserve_slow(size_t n);
    bool record(Status drained);

    std::unique_ptr<char[]> buffer_;
    char* cursor_;
    char* end_;
    size_t capacity_;
    std::unique_ptr<Error> failure_;
};

class ByteSource {
public:
    // Readable bytes after limit(): the first is always 0 (a sentinel that
    // ends every run of digits or of plain string bytes), the rest may be
    // read eight at a time and hold anything.
    static constexpr size_t kPadding = 16;
    // Readable bytes before the buffer (zeros), so that a 16-byte read may
    // end anywhere in it.
    static constexpr size_t kFrontPadding = 16;

    explicit ByteSource(size_t capacity = kStreamBufferSize)
        : storage_(new char[kFrontPadding + capacity + kPadding]()),
          buffer_(storage_.get() + kFrontPadding),
          cursor_(buffer_),
          limit_(buffer_),
          capacity_(capacity) {}
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // The unread part of the buffer is [cursor(), limit()). refill(), called
    // once the buffer is used up, reads the next piece of the input into it;
    // it returns the number of new bytes, 0 at the end of the input, or the
    // read failure.
    const char* cursor() const { return cursor_; }
    const char* limit() const { return limit_; }
    void advance_to(const char* p) { cursor_ = p; }
    Result<size_t> refill();
    // Absolute offset in the input of the byte at `p` inside the buffer.
    uint64_t offset_of(const char* p) const { return base_ + static_cast<uint64_t>(p - buffer_); }

protected:
    // Reads up to `capacity` bytes; 0 means the end of the input.
    virtual Result<size_t> fill(char* into, size_t capacity) = 0;

private:
    std::unique_ptr<char[]> storage_;
    char* buffer_;
    const char* cursor_;
    const char* limit_;
    size_t capacity_;
    uint64_t base_ = 0;
    bool at_end_ = false;
};

// A sink that collects everything in memory (tests, fuzzing, benchmarks).
class StringSink final : public ByteSink {
public:
    std::string& text() { return text_; }
    bool can_overwrite() const override { return true; }

protected:
    Status drain(const char* data, size_t size) override {
        text_.append(data, size);
        return Ok{};
    }
    Status rewrite(uint64_t offset, std::string_view bytes) override {
        text_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
        return Ok{};
    }

private:
    std::string text_;
};

// A source over bytes in memory, handed out at most `chunk` bytes per fill so
// that tests can cut the input at every position.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes, size_t chunk = kStreamBufferSize)
        : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}

protected:
    Result<size_t> fill(char* into, size_t capacity) override {
        size_t n = bytes_.size() - taken_;
        if (n > capacity) n = capacity;
        if (n > chunk_) n = chunk_;
        std::memcpy(into, bytes_.data() + taken_, n);
        taken_ += n;
        return n;
    }

private:
    std::string_view bytes_;
    size_t chunk_;
    size_t taken_ = 0;
};

}  // namespace tovi
