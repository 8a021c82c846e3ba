// The index file reader: a hand-written streaming JSON parser for exactly the
// shape of the file, with an iterative skipper for unknown members.
//
// Positions follow one rule: a byte counts once it has been examined, even
// if it was only looked at and not consumed. `peeked_` records whether the
// byte at the cursor has been examined.
#include "vector_index/index_reader.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vector_index/decimal_number.h"

namespace tovi::vector_index {

namespace {

// -1 cannot collide with a byte value, since peek() and next() return bytes as 0..255.
constexpr int kEnd = -1;  // end of input or a failed read (see failed_)

// The order here is the order of the array form and the index read_field() switches on.
constexpr std::string_view kFieldNames[5] = {"id", "vector", "description", "importance", "tags"};
constexpr const char* kAnchorLengthExpectation = "struct IntentAnchor with 5 elements";

// Lines count from 1. The column is the number of examined bytes on the line, so it is 0 just
// after a line feed.
struct Position {
    uint64_t line;
    uint64_t column;
};

// A number as the JSON grammar gives it, before the caller's type applies.
struct Number {
    // Unsigned holds non-negative integers and Signed only negative ones. Floating holds anything
    // with a fraction or exponent, -0, and integers beyond 64 bits.
    enum Kind { Unsigned, Signed, Floating } kind = Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0.0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point must be below 0x110000 and not a surrogate, which read_escape() ensures. For
// example, U+00E9 gives 0xC0 | 0x3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Strict UTF-8, byte by byte: no overlong forms, no surrogates, nothing
// above U+10FFFF. Fed whole strings that are kept, or the bytes of strings
// that are checked but not kept.
class Utf8Checker {
public:
    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) feed(static_cast<unsigned char>(data[i]));
    }
    // need_ counts the continuation bytes still due, and lo_ and hi_ bound the next one. After the
    // first continuation the bounds return to 80..BF. E0 and F0 raise the lower bound against
    // overlong forms, ED caps the second byte below the surrogates, and F4 caps at U+10FFFF. C0,
    // C1, F5 and above, and stray continuation bytes are bad, and bad_ stays set once set.
    void feed(unsigned c) {
        if (bad_) return;
        if (need_ > 0) {
            if (c < lo_ || c > hi_) {
                bad_ = true;
                return;
            }
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
            return;
        }
        if (c < 0x80) return;
        if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need_ = 2;
            if (c == 0xE0) lo_ = 0xA0;
            if (c == 0xED) hi_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need_ = 3;
            if (c == 0xF0) lo_ = 0x90;
            if (c == 0xF4) hi_ = 0x8F;
        } else {
            bad_ = true;
        }
    }
    // A pending continuation counts as invalid, so a string ending mid-sequence fails.
    bool valid() const { return !bad_ && need_ == 0; }

private:
    int need_ = 0;
    unsigned lo_ = 0x80, hi_ = 0xBF;
    bool bad_ = false;
};

bool valid_utf8(std::string_view s) {
    Utf8Checker checker;
    checker.feed(s.data(), s.size());
    return checker.valid();
}

// The shortest round-trip digits of a double, in plain notation with a
// decimal point ("1.5", "-0.0", "1000.0", "0.001", "1500...0.0").
std::string describe_double(double d) {
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    const std::string_view written(text, static_cast<size_t>(r.ptr - text));
    const size_t e = written.find('e');
    std::string out;
    std::string digits;
    for (char ch : written.substr(0, e)) {
        if (ch == '-') {
            out += '-';
        } else if (ch != '.') {
            digits += ch;
        }
    }
    int exponent = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(written.data() + e + 1 + (written[e + 1] == '+'), written.data() + written.size(), exponent);
    const int n = static_cast<int>(digits.size());
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent - n + 1), '0');
        out += ".0";
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// A string's text in double quotes, as error messages show it.
std::string describe_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 15];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Reads directly from the source's buffer between p_ and end_, refilling through fill(). After the
// first error every byte read returns kEnd, and only that first message is kept.
class Reader {
public:
    explicit Reader(ByteSource& source) : source_(source), p_(source.cursor()), end_(source.limit()) {}

    Status read(const AnchorVisitor& visit) {
        if (!read_document(visit)) return Error(std::move(error_));
        return Ok{};
    }

private:
    // ---- bytes and positions ----

    int peek() {
        // Examines without consuming, so a position reported now counts this byte.
        if (p_ == end_ && !fill()) return kEnd;
        peeked_ = true;
        return static_cast<unsigned char>(*p_);
    }
    // Must follow a peek() that returned a byte.
    void eat() {
        ++p_;
        peeked_ = false;
    }
    // Consumes and returns the next byte. Every caller fails on a line feed
    // here, so taking one only moves the position to the next line.
    int next() {
        if (p_ == end_ && !fill()) return kEnd;
        peeked_ = false;
        newline_taken_ = *p_ == '\n';
        return static_cast<unsigned char>(*p_++);
    }

    // The consumed position is handed back with advance_to() before refilling, and both pointers
    // are reloaded because the buffer may change. A false return means end of input when failed_
    // is unset, and a read error otherwise. A read error inside the array gets the current
    // position appended.
    bool fill() {
        if (failed_) return false;
        source_.advance_to(p_);
        Result<size_t> got = source_.refill();
        p_ = source_.cursor();
        end_ = source_.limit();
        peeked_ = false;
        if (!got) {
            std::string message = got.error().message();
            if (in_array_) message += suffix(position());
            set_error(std::move(message));
            return false;
        }
        return got.value() > 0;
    }

    uint64_t offset() const { return source_.offset_of(p_); }

    // For example, with line_start_ at 10 and the cursor at offset 14, a peeked byte is column 5
    // and an unexamined one column 4. A peeked or just-taken line feed reports column 0 of the
    // next line.
    Position position() const {
        if (peeked_) {
            if (*p_ == '\n') return {line_ + 1, 0};
            return {line_, offset() + 1 - line_start_};
        }
        if (newline_taken_) return {line_ + 1, 0};
        return {line_, offset() - line_start_};
    }

    static std::string suffix(Position at) {
        return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    }

    // Only the first failure is recorded. Later failures caused by callers seeing kEnd do not
    // overwrite it.
    void set_error(std::string message) {
        if (!failed_) {
            failed_ = true;
            error_ = std::move(message);
        }
    }
    bool fail(std::string_view message) { return fail_at(message, position()); }
    bool fail_at(std::string_view message, Position at) {
        set_error(std::string(message) + suffix(at));
        return false;
    }
    bool fail_invalid_type(const std::string& found, const char* expected) {
        return fail("invalid type: " + found + ", expected " + expected);
    }

    // Skips whitespace and returns the next byte, examined but not consumed.
    int skip_whitespace() {
        while (true) {
            const int c = peek();
            switch (c) {
                case ' ':
                case '\t':
                case '\r':
                    eat();
                    break;
                case '\n':
                    eat();
                    ++line_;
                    line_start_ = offset();
                    break;
                default:
                    return c;
            }
        }
    }

    // depth_ counts the arrays and objects open while reading or skipping. Each successful enter()
    // is matched by a --depth_ when its container closes.
    bool enter() {
        if (++depth_ > kMaxNesting) return fail("recursion limit exceeded");
        return true;
    }

    // ---- document structure ----

    bool read_document(const AnchorVisitor& visit) {
        int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c != '[') return fail_unexpected(c, "a sequence");
        eat();
        in_array_ = true;
        if (!enter()) return false;
        IntentAnchor anchor;
        bool first = true;
        while (true) {
            c = next_element(first);
            if (c == kEnd) return false;
            if (c == ']') break;
            if (!read_anchor(anchor)) return false;
            visit(anchor);
        }
        eat();
        --depth_;
        in_array_ = false;
        c = skip_whitespace();
        // skip_whitespace() also returns kEnd after a read error, so failed_ is checked before
        // treating this as end of input.
        if (failed_) return false;
        if (c != kEnd) return fail("trailing characters");
        return true;
    }

    // Before each element of an array: returns ']' at its end, another byte
    // when an element follows (examined, not consumed), kEnd on failure.
    int next_element(bool& first) {
        int c = skip_whitespace();
        if (c == ']') return c;
        // The comma expression records the error and still returns kEnd.
        if (c == kEnd) return fail("EOF while parsing a list"), kEnd;
        if (first) {
            first = false;
            return c;
        }
        if (c != ',') return fail("expected `,` or `]`"), kEnd;
        eat();
        c = skip_whitespace();
        if (c == ']') return fail("trailing comma"), kEnd;
        if (c == kEnd) return fail("EOF while parsing a value"), kEnd;
        return c;
    }

    // Before each member of an object: returns '}' at its end, '"' when a
    // member name follows (examined, not consumed), kEnd on failure.
    int next_member(bool& first) {
        int c = skip_whitespace();
        if (c == '}') return c;
        if (c == kEnd) return fail("EOF while parsing an object"), kEnd;
        if (first) {
            first = false;
        } else {
            if (c != ',') return fail("expected `,` or `}`"), kEnd;
            eat();
            c = skip_whitespace();
        }
        if (c == '"') return c;
        if (c == '}') return fail("trailing comma"), kEnd;
        if (c == kEnd) return fail("EOF while parsing a value"), kEnd;
        return fail("key must be a string"), kEnd;
    }

    bool expect_colon() {
        const int c = skip_whitespace();
        if (c == ':') {
            eat();
            return true;
        }
        if (c == kEnd) return fail("EOF while parsing an object");
        return fail("expected `:`");
    }

    // The containers are cleared because the anchor is reused. id and importance need no reset,
    // since both forms require every field.
    bool read_anchor(IntentAnchor& anchor) {
        anchor.vector.clear();
        anchor.description.clear();
        anchor.tags.clear();
        const int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c == '[') return read_anchor_array(anchor);
        if (c == '{') return read_anchor_object(anchor);
        return fail_unexpected(c, "struct IntentAnchor");
    }

    bool read_field(int field, IntentAnchor& anchor) {
        switch (field) {
            case 0: return read_id(anchor.id);
            case 1: return read_vector(anchor.vector);
            case 2: return read_text(anchor.description);
            case 3: return read_f32(anchor.importance);
            default: return read_text(anchor.tags);
        }
    }

    // Exactly five elements in field order. Fewer fails with the count read so far, so [1, [0.5]]
    // gives "invalid length 2". More fails as trailing characters, or as a trailing comma when the
    // comma is followed by ']'.
    bool read_anchor_array(IntentAnchor& anchor) {
        eat();
        if (!enter()) return false;
        bool first = true;
        for (int field = 0; field < 5; ++field) {
            const int c = next_element(first);
            if (c == kEnd) return false;
            if (c == ']') {
                return fail("invalid length " + std::to_string(field) + ", expected " + kAnchorLengthExpectation);
            }
            if (!read_field(field, anchor)) return false;
        }
        int c = skip_whitespace();
        if (c == ']') {
            eat();
            --depth_;
            return true;
        }
        if (c == kEnd) return fail("EOF while parsing a list");
        if (c == ',') {
            eat();
            c = skip_whitespace();
            if (c == ']') return fail("trailing comma");
        }
        return fail("trailing characters");
    }

    // Members may come in any order. Unknown names are skipped with full checks, each known field
    // may appear once, and all five are required.
    bool read_anchor_object(IntentAnchor& anchor) {
        eat();
        if (!enter()) return false;
        bool seen[5] = {false, false, false, false, false};
        bool first = true;
        while (true) {
            const int c = next_member(first);
            if (c == kEnd) return false;
            if (c == '}') break;
            eat();
            // key_ is a member buffer reused across keys.
            if (!read_string(key_, true)) return false;
            int field = -1;
            for (int f = 0; f < 5; ++f) {
                if (key_ == kFieldNames[f]) field = f;
            }
            // A duplicate is reported right after its name, before the colon is read.
            if (field >= 0 && seen[field]) {
                return fail("duplicate field `" + std::string(kFieldNames[field]) + "`");
            }
            if (!expect_colon()) return false;
            if (field < 0) {
                if (!skip_value()) return false;
                continue;
            }
            seen[field] = true;
            if (!read_field(field, anchor)) return false;
        }
        for (int f = 0; f < 5; ++f) {
            if (!seen[f]) return fail("missing field `" + std::string(kFieldNames[f]) + "`");
        }
        eat();
        --depth_;
        return true;
    }

    // ---- typed values ----

    bool read_id(int64_t& out) {
        const int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c != '-' && !is_digit(c)) return fail_unexpected(c, "i64");
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
            case Number::Signed:
                out = n.i;
                return true;
            case Number::Unsigned:
                if (n.u > static_cast<uint64_t>(INT64_MAX)) {
                    return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
                }
                out = static_cast<int64_t>(n.u);
                return true;
            default:
                return fail_invalid_type("floating point `" + describe_double(n.d) + "`", "i64");
        }
    }

    // A number rounded to single precision; null reads as NaN so that every
    // index the writer produces (NaN and infinities become null) loads back.
    bool read_f32(float& out) {
        const int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c == 'n') {
            eat();
            if (!expect_ident("ull")) return false;
            out = __builtin_nanf("");
            return true;
        }
        if (c != '-' && !is_digit(c)) return fail_unexpected(c, "f32");
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
            case Number::Unsigned: out = static_cast<float>(n.u); break;
            case Number::Signed: out = static_cast<float>(n.i); break;
            default: out = static_cast<float>(n.d); break;
        }
        return true;
    }

    // Elements are appended, so `out` must start empty, which read_anchor() ensures.
    bool read_vector(std::vector<float>& out) {
        int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c != '[') return fail_unexpected(c, "a sequence");
        eat();
        if (!enter()) return false;
        bool first = true;
        while (true) {
            c = next_element(first);
            if (c == kEnd) return false;
            if (c == ']') break;
            float value = 0.0f;
            if (!read_f32(value)) return false;
            out.push_back(value);
        }
        eat();
        --depth_;
        return true;
    }

    bool read_text(std::string& out) {
        const int c = skip_whitespace();
        if (c == kEnd) return fail("EOF while parsing a value");
        if (c != '"') return fail_unexpected(c, "a string");
        eat();
        return read_string(out, true);
    }

    // The wrong kind of value where `expected` was due: reads the value far
    // enough to name it, then fails "invalid type". `c` is the examined byte.
    bool fail_unexpected(int c, const char* expected) {
        switch (c) {
            case 'n':
                eat();
                if (!expect_ident("ull")) return false;
                return fail_invalid_type("null", expected);
            case 't':
                eat();
                if (!expect_ident("rue")) return false;
                return fail_invalid_type("boolean `true`", expected);
            case 'f':
                eat();
                if (!expect_ident("alse")) return false;
                return fail_invalid_type("boolean `false`", expected);
            case '"': {
                eat();
                std::string text;
                if (!read_string(text, true)) return false;
                return fail_invalid_type("string " + describe_string(text), expected);
            }
            case '[': return fail_invalid_type("sequence", expected);
            case '{': return fail_invalid_type("map", expected);
            default:
                break;
        }
        if (c == '-' || is_digit(c)) {
            Number n;
            if (!read_number(n)) return false;
            switch (n.kind) {
                case Number::Unsigned: return fail_invalid_type("integer `" + std::to_string(n.u) + "`", expected);
                case Number::Signed: return fail_invalid_type("integer `" + std::to_string(n.i) + "`", expected);
                default: return fail_invalid_type("floating point `" + describe_double(n.d) + "`", expected);
            }
        }
        return fail("expected value");
    }

    // The rest of a literal after its first byte.
    bool expect_ident(std::string_view rest) {
        for (char want : rest) {
            const int c = next();
            if (c == kEnd) return fail("EOF while parsing a value");
            if (c != static_cast<unsigned char>(want)) return fail("expected ident");
        }
        return true;
    }

    // ---- numbers ----

    // At an examined '-' or digit: reads one number.
    bool read_number(Number& out) {
        if (read_short_number(out)) return true;
        return read_any_number(out);
    }

    // The common case in one pass over the buffer: a well-formed number of
    // at most 19 digits, followed by a byte already in the buffer, whose
    // value is exact or needs a single correctly rounded operation. Leaves
    // everything untouched (returns false) for any other input.
    bool read_short_number(Number& out) {
        static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* q = p_;
        const char* const end = end_;
        const bool negative = *q == '-';
        if (negative) ++q;
        if (q == end || !is_digit(static_cast<unsigned char>(*q))) return false;
        uint64_t significand = 0;
        int digits = 0;
        // A leading zero adds no digits; a digit after it is caught further down.
        if (*q == '0') {
            ++q;
        } else {
            while (q < end && is_digit(static_cast<unsigned char>(*q))) {
                significand = significand * 10 + static_cast<uint64_t>(*q++ - '0');
                ++digits;
            }
        }
        if (q == end || digits > 19) return false;
        int exponent = 0;
        bool floating = false;
        if (*q == '.') {
            floating = true;
            ++q;
            const char* first = q;
            while (q < end && is_digit(static_cast<unsigned char>(*q))) {
                significand = significand * 10 + static_cast<uint64_t>(*q++ - '0');
                ++digits;
            }
            // The fraction needs at least one digit, and `digits` counts the integer and fraction
            // digits together.
            if (q == first || q == end || digits > 19) return false;
            exponent = -static_cast<int>(q - first);
        }
        if (*q == 'e' || *q == 'E') {
            floating = true;
            ++q;
            bool negative_exponent = false;
            if (q < end && (*q == '+' || *q == '-')) negative_exponent = *q++ == '-';
            const char* first = q;
            int value = 0;
            while (q < end && is_digit(static_cast<unsigned char>(*q)) && q - first < 4) {
                value = value * 10 + (*q++ - '0');
            }
            // Exponents of five or more digits stop the loop at a digit and fall to the general
            // path.
            if (q == first || q == end || is_digit(static_cast<unsigned char>(*q))) return false;
            exponent += negative_exponent ? -value : value;
        } else if (is_digit(static_cast<unsigned char>(*q))) {
            return false;  // a leading zero followed by digits: the general path reports it
        }
        if (!floating) {
            // "-0" becomes Floating -0.0 so that its sign survives.
            if (negative && significand == 0) {
                out.kind = Number::Floating;
                out.d = -0.0;
            } else if (negative) {
                // A magnitude of 2^63 is allowed, and ~2^63 + 1 is then INT64_MIN.
                if (significand > (uint64_t{1} << 63)) return false;
                out.kind = Number::Signed;
                out.i = static_cast<int64_t>(~significand + 1);
            } else {
                out.kind = Number::Unsigned;
                out.u = significand;
            }
        } else {
            // The ±22 bound matches the table of exact powers.
            if (significand >= (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
            double d = static_cast<double>(significand);
            d = exponent < 0 ? d / kExactPowers[-exponent] : d * kExactPowers[exponent];
            out.kind = Number::Floating;
            out.d = negative ? -d : d;
        }
        p_ = q;
        peeked_ = true;  // the byte after the number has been looked at
        return true;
    }

    // The general path handles buffer ends, long digit runs and large exponents. Every digit goes
    // into decimal_ for exact conversion, while `value` tracks the integer part and `overflow`
    // marks one above UINT64_MAX. For example, 18446744073709551616 overflows and becomes
    // Floating.
    bool read_any_number(Number& out) {
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            eat();
        }
        decimal_.reset();
        int c = next();
        if (c == kEnd) return fail("EOF while parsing a value");
        uint64_t value = 0;
        bool overflow = false;
        // A leading zero followed by a digit, as in "01", is invalid.
        if (c == '0') {
            c = peek();
            if (is_digit(c)) return fail("invalid number");
        } else if (c >= '1' && c <= '9') {
            value = static_cast<uint64_t>(c - '0');
            decimal_.integer_digit(static_cast<char>(c));
            // Digits straight from the buffer while they last.
            while (true) {
                while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) {
                    const auto d = static_cast<uint64_t>(*p_ - '0');
                    // value * 10 + d exceeds UINT64_MAX exactly when value > (UINT64_MAX - d) / 10
                    // in integer division.
                    if (value > (UINT64_MAX - d) / 10) overflow = true;
                    value = value * 10 + d;
                    decimal_.integer_digit(*p_);
                    ++p_;
                }
                // The inner scan stopped at a non-digit still in the buffer, or at its end. In the
                // second case peek() refills, and a digit there continues the scan.
                if (p_ < end_) break;
                c = peek();
                if (!is_digit(c)) break;
            }
            c = peek();
        } else {
            return fail("invalid number");
        }
        bool floating = false;
        if (c == '.') {
            floating = true;
            eat();
            c = peek();
            if (!is_digit(c)) {
                if (c == kEnd) return fail("EOF while parsing a value");
                return fail("invalid number");
            }
            while (true) {
                while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) {
                    decimal_.fraction_digit(*p_);
                    ++p_;
                }
                if (p_ < end_) break;
                c = peek();
                if (!is_digit(c)) break;
            }
            c = peek();
        }
        if (c == 'e' || c == 'E') {
            floating = true;
            eat();
            c = peek();
            bool negative_exponent = false;
            if (c == '+' || c == '-') {
                negative_exponent = c == '-';
                eat();
            }
            c = next();
            if (c == kEnd) return fail("EOF while parsing a value");
            if (!is_digit(c)) return fail("invalid number");
            int64_t exponent = c - '0';
            while (is_digit(c = peek())) {
                eat();
                // Once the exponent reaches 10^15 further digits are dropped, so it saturates
                // instead of overflowing. Leading zeros are harmless: "1e0000005" has exponent 5.
                if (exponent < 1000000000000000) exponent = exponent * 10 + (c - '0');
            }
            decimal_.set_exponent(negative_exponent ? -exponent : exponent);
        }
        // A read error met during a peek() reaches here as kEnd with failed_ set.
        if (failed_) return false;
        // Integers that fit keep an exact integer kind; negative ones may reach a magnitude of
        // 2^63.
        if (!floating && !overflow) {
            if (!negative) {
                out.kind = Number::Unsigned;
                out.u = value;
                return true;
            }
            if (value == 0) {
                out.kind = Number::Floating;
                out.d = -0.0;
                return true;
            }
            if (value <= static_cast<uint64_t>(INT64_MAX) + 1) {
                out.kind = Number::Signed;
                out.i = static_cast<int64_t>(~value + 1);
                return true;
            }
        }
        double magnitude = 0.0;
        if (!decimal_.to_double(magnitude)) return fail("number out of range");
        out.kind = Number::Floating;
        out.d = negative ? -magnitude : magnitude;
        return true;
    }

    // ---- strings ----

    // After the opening quote: reads the string's text into `out`. A string
    // that is only skipped (keep = false) gets every check but is not kept,
    // so its length costs no memory.
    bool read_string(std::string& out, bool keep) {
        out.clear();
        Utf8Checker checker;
        while (true) {
            // Plain bytes straight from the buffer.
            const char* start = p_;
            while (p_ < end_) {
                const auto b = static_cast<unsigned char>(*p_);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++p_;
            }
            if (keep) {
                out.append(start, static_cast<size_t>(p_ - start));
            } else {
                checker.feed(start, static_cast<size_t>(p_ - start));
            }
            const int c = next();
            if (c == kEnd) return fail("EOF while parsing a string");
            if (c == '"') {
                if (keep ? !valid_utf8(out) : !checker.valid()) return fail("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                // A skipped string decodes each escape into scratch_escape_, feeds it to the
                // checker and clears it, so no long string is ever held.
                if (!read_escape(keep ? out : scratch_escape_)) return false;
                if (!keep) {
                    checker.feed(scratch_escape_.data(), scratch_escape_.size());
                    scratch_escape_.clear();
                }
                continue;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            // A byte the scan stopped at because the buffer ran out.
            if (keep) {
                out += static_cast<char>(c);
            } else {
                checker.feed(static_cast<unsigned>(c));
            }
        }
    }

    // Most significant digit first: "00e9" gives 0xE9.
    bool read_hex4(uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = next();
            if (c == kEnd) return fail("EOF while parsing a string");
            const int v = hex_value(c);
            if (v < 0) return fail("invalid escape");
            out = out * 16 + static_cast<uint32_t>(v);
        }
        return true;
    }

    // After a backslash: decodes one escape and appends its UTF-8 to `out`.
    bool read_escape(std::string& out) {
        const int c = next();
        char plain;
        switch (c) {
            case kEnd: return fail("EOF while parsing a string");
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                uint32_t unit = 0;
                if (!read_hex4(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    int b = next();
                    if (b == kEnd) return fail("EOF while parsing a string");
                    if (b != '\\') return fail("unexpected end of hex escape");
                    b = next();
                    if (b == kEnd) return fail("EOF while parsing a string");
                    if (b != 'u') return fail("unexpected end of hex escape");
                    uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, unit);
                return true;
            }
            default:
                return fail("invalid escape");
        }
        out += plain;
        return true;
    }

    // ---- skipping a value of any shape ----

    // Skips one value without recursion: the open containers sit on a small
    // stack bounded by the nesting limit. Skipped values meet every rule a
    // read value meets; only their contents are not kept.
    bool skip_value() {
        const int base_depth = depth_;
        // enter() fails before top can pass kMaxNesting, which bounds the pushes.
        char stack[kMaxNesting + 1];
        int top = 0;  // containers open inside the skipped value
        bool after_comma = false;
        while (true) {
            int c = skip_whitespace();
            if (c == kEnd) return fail("EOF while parsing a value");
            if (after_comma && c == ']') return fail("trailing comma");
            bool opened = false;
            switch (c) {
                case 'n': eat(); if (!expect_ident("ull")) return false; break;
                case 't': eat(); if (!expect_ident("rue")) return false; break;
                case 'f': eat(); if (!expect_ident("alse")) return false; break;
                case '"':
                    eat();
                    if (!read_string(scratch_, false)) return false;
                    break;
                case '[':
                case '{':
                    eat();
                    if (!enter()) return false;
                    stack[top++] = static_cast<char>(c);
                    opened = true;
                    break;
                default:
                    if (c == '-' || is_digit(c)) {
                        Number ignored;
                        if (!read_number(ignored)) return false;
                        break;
                    }
                    return fail("expected value");
            }
            // After a value, or just inside a new container: close what ends
            // here, then find where the next value starts.
            bool after_value = !opened;
            after_comma = false;
            while (true) {
                if (top == 0) {
                    // With top at 0 every container opened here has closed, and each close lowered
                    // depth_ again.
                    depth_ = base_depth;
                    return true;
                }
                const char frame = stack[top - 1];
                c = skip_whitespace();
                if (c == kEnd) return fail(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (c == ',' && after_value) {
                    eat();
                    after_comma = true;
                    break;
                }
                if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                    eat();
                    --top;
                    --depth_;
                    after_value = true;
                    continue;
                }
                // After a value only ',' or the innermost frame's own closer is accepted, so [1}
                // fails as "expected `,` or `]`".
                if (after_value) return fail(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            // In an object, a member name and colon come before the next value, both after a comma
            // and just after '{', where an immediate '}' has already been handled.
            if (stack[top - 1] == '{') {
                c = skip_whitespace();
                if (c == kEnd) return fail(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
                if (c == '}' && after_comma) return fail("trailing comma");
                if (c != '"') return fail("key must be a string");
                eat();
                if (!read_string(scratch_, false)) return false;
                c = skip_whitespace();
                if (c == kEnd) return fail("EOF while parsing an object");
                if (c != ':') return fail("expected `:`");
                eat();
                after_comma = false;
            }
        }
    }

    ByteSource& source_;
    // p_ and end_ are a window into the source's buffer, and offsets are taken through
    // source_.offset_of().
    const char* p_;
    const char* end_;
    bool peeked_ = false;
    bool newline_taken_ = false;  // the last byte next() took was a line feed
    uint64_t line_ = 1;
    uint64_t line_start_ = 0;  // offset of the first byte of the current line
    int depth_ = 0;
    bool in_array_ = false;
    bool failed_ = false;
    std::string error_;
    // These are buffers reused across keys and skipped strings to avoid allocating for each one.
    std::string key_;
    std::string scratch_;
    std::string scratch_escape_;
    DecimalNumber decimal_;
};

}  // namespace

Status read_anchors(ByteSource& source, const AnchorVisitor& visit) {
    // The reader holds a kept-digit buffer of about 1 KiB: keep it off the stack.
    auto reader = std::make_unique<Reader>(source);
    return reader->read(visit);
}

Result<std::vector<IntentAnchor>> deserialize_anchors(ByteSource& source) {
    std::vector<IntentAnchor> anchors;
    // Each anchor is copied into the vector because the reader reuses the one it passes.
    Status read = read_anchors(source, [&](IntentAnchor& anchor) { anchors.push_back(anchor); });
    if (!read) return read.take_error();
    return anchors;
}

}  // namespace tovi::vector_index
