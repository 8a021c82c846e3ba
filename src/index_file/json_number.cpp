// The JSON scanner's numbers: one grammar for read and skipped values, run
// over the buffer with a local cursor that is handed back to the scanner
// only to refill, and the value from DecimalNumber.
#include "index_file/json_scanner.h"

#include "index_file/short_decimal.h"

namespace tovi::index_file {

// Refills the buffer once `p` has reached its end. Returns false at the end
// of the input (or on a failed read, recorded by fill()); `p` is the cursor
// either way.
bool JsonScanner::refill_at(const char*& p) {
    p_ = p;
    const bool more = fill();
    p = p_;
    return more;
}

// The grammar: an optional '-', then '0' or a digit 1-9 and more digits, an
// optional '.' with at least one digit, an optional 'e' or 'E' with an
// optional sign and at least one digit. The byte after the number has been
// examined; a wrong byte is where the failure is reported.
bool JsonScanner::read_number(Number& out) {
    decimal_.reset();
    const char* p = p_;
    // Fails with `kind`, or with "EOF while parsing a value" at the end of
    // the input, at the byte under `p`.
    auto fail_here = [&](ReadError kind) {
        p_ = p;
        if (p == end_) return fail(ReadError::EofInValue);
        peeked_ = true;
        return fail(kind);
    };
    auto at_end = [&]() { return p == end_ && !refill_at(p); };

    const bool negative = *p == '-';
    if (negative) ++p;
    if (at_end()) return fail_here(ReadError::EofInValue);
    if (*p == '0') {
        ++p;
        if (!at_end() && is_digit(static_cast<unsigned char>(*p))) return fail_here(ReadError::InvalidNumber);
    } else if (is_digit(static_cast<unsigned char>(*p))) {
        do {
            p = decimal_.integer_digits(p, end_);
        } while (!at_end() && is_digit(static_cast<unsigned char>(*p)));
    } else {
        return fail_here(ReadError::InvalidNumber);
    }
    bool floating = false;
    if (p != end_ && *p == '.') {
        floating = true;
        ++p;
        if (at_end() || !is_digit(static_cast<unsigned char>(*p))) return fail_here(ReadError::InvalidNumber);
        do {
            p = decimal_.fraction_digits(p, end_);
        } while (!at_end() && is_digit(static_cast<unsigned char>(*p)));
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        floating = true;
        ++p;
        if (at_end()) return fail_here(ReadError::EofInValue);
        const bool negative_exponent = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (at_end() || !is_digit(static_cast<unsigned char>(*p))) return fail_here(ReadError::InvalidNumber);
        int64_t exponent = 0;
        do {
            for (; p < end_ && is_digit(static_cast<unsigned char>(*p)); ++p) {
                if (exponent < 1000000000000000) exponent = exponent * 10 + (*p - '0');
            }
        } while (!at_end() && is_digit(static_cast<unsigned char>(*p)));
        decimal_.set_exponent(negative_exponent ? -exponent : exponent);
    }
    p_ = p;
    peeked_ = p != end_;  // the byte that ended the number
    if (failed_) return false;  // a read of the source failed after the number
    if (!floating) {
        uint64_t magnitude = 0;
        if (decimal_.to_uint64(magnitude)) {
            if (!negative) {
                out.kind = Number::Unsigned;
                out.u = magnitude;
                return true;
            }
            if (magnitude != 0 && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
                out.kind = Number::Signed;
                out.i = static_cast<int64_t>(~magnitude + 1);
                return true;
            }
        }
    }
    double magnitude = 0.0;
    if (!decimal_.to_double(magnitude)) return fail(ReadError::NumberOutOfRange);
    out.kind = Number::Floating;
    out.d = negative ? -magnitude : magnitude;
    return true;
}

// The common case of a vector, `number,number,...`, in one tight loop.
// Nothing is committed until a whole element has been read, so stopping
// anywhere leaves the scanner as it was after the last element taken.
void JsonScanner::read_float_run(std::vector<float>& out, bool& first) {
    // Longer gaps of whitespace are left to the usual path.
    constexpr int kMaxBlanks = 8;
    constexpr ptrdiff_t kReach = 2 * kMaxBlanks + 1 + kShortDecimalReach;
    const char* p = p_;
    uint64_t line = line_;
    const char* line_start = nullptr;  // set once a line feed is taken here
    // Skips whitespace at `q`, counting line feeds; false after too much.
    auto skip_blanks = [&](const char*& q) {
        for (int k = 0; k < kMaxBlanks; ++k) {
            const char c = *q;
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
            ++q;
            if (c == '\n') {
                ++line;
                line_start = q;
            }
        }
        return false;
    };
    // Values gather here and join `out` in blocks.
    constexpr size_t kBlock = 64;
    float block[kBlock];
    size_t held = 0;
    bool none_yet = first;
    uint64_t taken_line = line;
    const char* taken_line_start = nullptr;
    const char* taken_end = nullptr;  // the byte after the last element taken
    while (end_ - p >= kReach) {
        const char* q = p;
        if (!none_yet) {
            if (*q == ',') {
                ++q;
            } else if (!skip_blanks(q) || *q++ != ',') {
                break;
            }
        }
        // A number starts above ' ': whitespace is the only byte at or below it.
        if (static_cast<unsigned char>(*q) <= ' ' && !skip_blanks(q)) break;
        float value;
        const char* after = read_short_float(q, value);
        if (after == nullptr) break;
        block[held++] = value;
        if (held == kBlock) {
            out.insert(out.end(), block, block + held);
            held = 0;
        }
        p = after;
        none_yet = false;
        taken_end = after;
        taken_line = line;
        taken_line_start = line_start;
    }
    if (taken_end == nullptr) return;
    out.insert(out.end(), block, block + held);
    first = false;
    p_ = taken_end;
    peeked_ = true;  // the byte that ended the last number
    if (taken_line_start != nullptr) {
        line_ = taken_line;
        line_start_ = source_.offset_of(taken_line_start);
    }
}

}  // namespace tovi::index_file
