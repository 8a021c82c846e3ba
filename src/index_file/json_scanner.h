// The JSON layer of the index file reader: bytes from a ByteSource to
// values, with positions, strings and their escapes, numbers, and the
// skipping of values nobody keeps.
//
// Positions follow one rule: a byte counts once it has been examined, even
// if it was only looked at and not consumed. A line feed that has been
// examined moves the position to the next line, column 0.
//
// Failures stick: the first one is kept with its position, and every later
// step fails at once. The anchor format on top (index_reader) decides what
// the values mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_file/decimal_number.h"
#include "index_file/read_errors.h"
#include "support/byte_stream.h"
#include "support/error.h"

namespace tovi::index_file {

// What peek(), next() and skip_whitespace() return at the end of the input
// or after a failure.
inline constexpr int kEnd = -1;

// Deepest nesting of arrays and objects the reader follows.
inline constexpr int kMaxNesting = 128;

struct Position {
    uint64_t line;
    uint64_t column;
};

// A number as the JSON grammar gives it, before the caller's type applies.
struct Number {
    enum Kind : uint8_t {
        Unsigned,  // an integer within 0 .. 2^64 - 1
        Signed,    // a negative integer within -2^63 .. -1
        Floating,  // anything else: a fraction, an exponent, -0, an integer beyond 64 bits
    } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0.0;
};

class JsonScanner {
public:
    explicit JsonScanner(ByteSource& source) : source_(source), p_(source.cursor()), end_(source.limit()) {}
    JsonScanner(const JsonScanner&) = delete;
    JsonScanner& operator=(const JsonScanner&) = delete;

    // ---- bytes ----

    // Examines the byte at the cursor without taking it.
    int peek() {
        if (p_ == end_ && !fill()) return kEnd;
        peeked_ = true;
        return static_cast<unsigned char>(*p_);
    }
    // Takes the byte peek() examined.
    void eat() {
        ++p_;
        peeked_ = false;
    }
    // Examines and takes the next byte. Every caller fails on a line feed
    // here, so taking one only moves the position to the next line.
    int next() {
        if (p_ == end_ && !fill()) return kEnd;
        peeked_ = false;
        newline_taken_ = *p_ == '\n';
        return static_cast<unsigned char>(*p_++);
    }
    // Skips whitespace and returns the next byte, examined but not taken.
    int skip_whitespace() {
        while (true) {
            const int c = peek();
            if (c > ' ' || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) return c;
            eat();
            if (c == '\n') {
                ++line_;
                line_start_ = offset();
            }
        }
    }

    // ---- failures ----

    // Records `kind` with the current position; returns false.
    bool fail(ReadError kind, std::string_view first = {}, std::string_view second = {});
    bool failed() const { return failed_; }
    // The recorded failure (valid once failed()).
    Error take_error() { return Error(std::move(error_)); }
    // A failed read of the source carries the position only while the reader
    // is inside the top-level array.
    void set_inside_document(bool inside) { inside_document_ = inside; }

    // ---- structure ----

    // One more level of nesting (fails beyond kMaxNesting), one less.
    bool enter() { return ++depth_ <= kMaxNesting || fail(ReadError::RecursionLimit); }
    void leave() { --depth_; }
    // Before each element of an array: returns ']' at its end, the first
    // byte of the element (examined, not taken) otherwise, kEnd on failure.
    // `first` is true before the first element and cleared here.
    int next_element(bool& first) {
        // The usual case in a written file: a ',' right before the element.
        if (!first && end_ - p_ >= 2 && *p_ == ',') {
            const auto c = static_cast<unsigned char>(p_[1]);
            if (c > ' ' && c != ']') {
                ++p_;
                peeked_ = true;
                return c;
            }
        }
        return next_element_slow(first);
    }
    // Before each member of an object: returns '}' at its end, '"' when a
    // member name follows (examined, not taken), kEnd on failure.
    int next_member(bool& first);
    // The ':' after a member name.
    bool expect_colon();

    // ---- values, each at its examined first byte ----

    // At '"': the string's text, unescaped and checked, into `out`.
    bool read_string(std::string& out) {
        eat();
        return scan_string(&out, SIZE_MAX);
    }
    // At '"': a member name, checked like any string, into `out` when it is
    // at most `kept` bytes long. A longer one cannot be a name the caller
    // looks for: it is left out (`out` empty), so that its length costs no
    // memory.
    bool read_member_name(std::string& out, size_t kept) {
        eat();
        return scan_string(&out, kept);
    }
    // At 'n', 't' or 'f': the whole word, which must be null, true or false.
    bool read_literal(int first);
    // At '-' or a digit: one number.
    bool read_number(Number& out);
    // Inside an array of numbers, right after its '[' (`first` true) or
    // after an element: reads the elements that follow while each is a
    // short decimal (read_short_float) lying whole in the buffer, each
    // rounded to single precision onto `out`, and stops before anything
    // else, which the caller then reads as usual. The values and the state
    // left behind are those of reading the same elements one at a time.
    void read_float_run(std::vector<float>& out, bool& first);
    // At any byte: one value of any shape, checked by every rule a read
    // value meets, its contents kept nowhere.
    bool skip_value();

private:
    bool fill();
    uint64_t offset() const { return source_.offset_of(p_); }
    Position position() const;
    bool scan_string(std::string* out, size_t kept);
    bool read_escape(std::string& out);
    bool read_hex4(uint32_t& out);
    bool refill_at(const char*& p);
    int next_element_slow(bool& first);

    ByteSource& source_;
    const char* p_;
    const char* end_;
    bool peeked_ = false;         // the byte at p_ has been examined
    bool newline_taken_ = false;  // the last byte next() took was a line feed
    uint64_t line_ = 1;
    uint64_t line_start_ = 0;  // offset of the first byte of the current line
    int depth_ = 0;
    bool inside_document_ = false;
    bool failed_ = false;
    std::string error_;
    std::string escape_scratch_;  // decoded escapes of strings that are not kept
    DecimalNumber decimal_;
};

}  // namespace tovi::index_file
