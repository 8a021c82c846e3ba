// The JSON scanner's numbers: one grammar for read and skipped values, run
// over the buffer with a local cursor that is handed back to the scanner
// only to refill, and the value from DecimalNumber.
#include "index_file/json_scanner.h"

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

}  // namespace tovi::index_file
