// The anchor format on top of the JSON scanner: the top-level array, the
// two forms of an anchor, its five members and what each may hold, and the
// "invalid type" messages that name the value found.
#include "index_file/index_reader.h"

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "index_file/json_scanner.h"

namespace tovi::index_file {

namespace {

// The five names in the order the array form expects its values; Field's values index this table
// and also set the order in which read_anchor_object reports a missing member.
constexpr std::string_view kFieldNames[5] = {"id", "vector", "description", "importance", "tags"};
enum Field { Id, Vector, Description, Importance, Tags };
// A member name longer than this is none of the five.
constexpr size_t kLongestFieldName = 11;

// What a value was expected to be, as the messages name it.
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectAnchor = "struct IntentAnchor";
// Paired with the count of values read when an array-form anchor closes early: "[7,[0.5]]" fails
// with "2" and this text.
constexpr std::string_view kExpectAnchorLength = "struct IntentAnchor with 5 elements";
constexpr std::string_view kExpectId = "i64";
constexpr std::string_view kExpectFloat = "f32";
constexpr std::string_view kExpectText = "a string";


// A double's shortest round-trip digits in plain notation with a decimal
// point: "1.5", "-0.0", "1000.0", "0.0000001", "1500...0.0".
std::string describe_double(double d) {
    char text[32];
    // Without a precision, to_chars gives the shortest round-trip digits, and scientific form
    // splits them from the power of ten, which the branches below lay out in plain notation.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    const std::string_view written(text, static_cast<size_t>(r.ptr - text));
    const size_t e = written.find('e');
    std::string out;
    std::string digits;
    // Keeps the sign and drops the point: "-1.5e+03" gives out "-" and digits "15".
    for (char ch : written.substr(0, e)) {
        if (ch == '-') {
            out += '-';
        } else if (ch != '.') {
            digits += ch;
        }
    }
    int exponent = 0;
    // std::from_chars accepts no leading '+', so the exponent parse starts one byte later when 'e'
    // is followed by one.
    std::from_chars(written.data() + e + 1 + (written[e + 1] == '+'), written.data() + written.size(), exponent);
    const int n = static_cast<int>(digits.size());
    // Traces: 1000 gives digits "1" and exponent 3, so this branch pads to "1000.0"; 1.5 gives
    // "15" and exponent 0, so the middle branch gives "1.5"; 1e-7 takes the last branch, giving
    // "0.0000001".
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

// A string's text in double quotes, as the messages show it.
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

// The number as the messages name it, e.g. "integer `-3`" or "floating point `2.0`".
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
        default: return "floating point `" + describe_double(n.d) + "`";
    }
}

// Reads the document once, front to back, through the scanner; read() turns a false from
// read_document into the error the scanner holds.
class AnchorReader {
public:
    AnchorReader(ByteSource& source, uint64_t kept_vector_elements)
        : json_(source), kept_vector_elements_(kept_vector_elements) {}

    Status read(const AnchorVisitor& visit) {
        if (!read_document(visit)) return json_.take_error();
        return Ok{};
    }

private:
    bool fail(ReadError kind, std::string_view first = {}, std::string_view second = {}) {
        return json_.fail(kind, first, second);
    }

    // ---- document structure ----

    bool read_document(const AnchorVisitor& visit) {
        // The document must open with '['; empty input fails as EOF in a value, and any other
        // value is named as the wrong type against "a sequence".
        int c = json_.skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c != '[') return fail_unexpected(c, kExpectSequence);
        json_.eat();
        json_.set_inside_document(true);
        if (!json_.enter()) return false;
        // One record serves every anchor and is passed to visit by reference, so it holds an
        // anchor only until the next one is read into it.
        IntentAnchor anchor;
        bool first = true;
        while (true) {
            c = json_.next_element(first);
            if (c == kEnd) return false;
            if (c == ']') break;
            if (!read_anchor(c, anchor)) return false;
            visit(anchor, vector_length_);
        }
        json_.eat();
        json_.leave();
        json_.set_inside_document(false);
        // Only whitespace may follow the closing bracket; failed() separates a failed source read,
        // already recorded, from a clean end.
        c = json_.skip_whitespace();
        if (json_.failed()) return false;
        return c == kEnd || fail(ReadError::TrailingCharacters);
    }

    bool read_anchor(int c, IntentAnchor& anchor) {
        // The record is reused, so the three growing members are emptied here; id and importance
        // need no reset, because both forms fail unless all five members are read.
        anchor.vector.clear();
        anchor.description.clear();
        anchor.tags.clear();
        if (c == '[') return read_anchor_array(anchor);
        if (c == '{') return read_anchor_object(anchor);
        return fail_unexpected(c, kExpectAnchor);
    }

    bool read_field(int field, IntentAnchor& anchor) {
        switch (field) {
            case Id: return read_id(anchor.id);
            case Vector: return read_vector(anchor.vector, vector_length_);
            case Description: return read_text(anchor.description);
            case Importance: return read_f32(anchor.importance);
            default: return read_text(anchor.tags);
        }
    }

    bool read_anchor_array(IntentAnchor& anchor) {
        json_.eat();
        if (!json_.enter()) return false;
        bool first = true;
        // Values come in kFieldNames order; a ']' after two values fails with "2" as the length
        // found.
        for (int field = Id; field <= Tags; ++field) {
            const int c = json_.next_element(first);
            if (c == kEnd) return false;
            if (c == ']') return fail(ReadError::InvalidLength, std::to_string(field), kExpectAnchorLength);
            if (!read_field(field, anchor)) return false;
        }
        // After the fifth value, a ',' followed by ']' is reported as a trailing comma, while a
        // sixth value or any other byte counts as trailing characters.
        int c = json_.skip_whitespace();
        if (c == ']') {
            json_.eat();
            json_.leave();
            return true;
        }
        if (c == kEnd) return fail(ReadError::EofInList);
        if (c == ',') {
            json_.eat();
            if (json_.skip_whitespace() == ']') return fail(ReadError::TrailingComma);
        }
        return fail(ReadError::TrailingCharacters);
    }

    bool read_anchor_object(IntentAnchor& anchor) {
        json_.eat();
        if (!json_.enter()) return false;
        bool seen[5] = {false, false, false, false, false};
        bool first = true;
        while (true) {
            const int c = json_.next_member(first);
            if (c == kEnd) return false;
            if (c == '}') break;
            // The name is read with a cap of 11, the length of "description"; a name that matches
            // none of the five leaves field at -1 and its value is skipped.
            if (!json_.read_member_name(key_, kLongestFieldName)) return false;
            int field = -1;
            for (int f = Id; f <= Tags; ++f) {
                if (key_ == kFieldNames[f]) field = f;
            }
            // A repeated known member fails before its colon is read; unknown members are never
            // tracked, so they may repeat.
            if (field >= 0 && seen[field]) return fail(ReadError::DuplicateField, kFieldNames[field]);
            if (!json_.expect_colon()) return false;
            if (field < 0) {
                if (!json_.skip_value()) return false;
                continue;
            }
            seen[field] = true;
            if (!read_field(field, anchor)) return false;
        }
        // The first absent member in kFieldNames order is the one named: an object without both
        // "vector" and "tags" reports "vector".
        for (int f = Id; f <= Tags; ++f) {
            if (!seen[f]) return fail(ReadError::MissingField, kFieldNames[f]);
        }
        json_.eat();
        json_.leave();
        return true;
    }

    // ---- the members' values ----

    bool read_id(int64_t& out) {
        const int c = json_.skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c != '-' && !is_digit(c)) return fail_unexpected(c, kExpectId);
        Number n;
        if (!json_.read_number(n)) return false;
        switch (n.kind) {
            case Number::Signed:
                out = n.i;
                return true;
            case Number::Unsigned:
                // Only the unsigned form can exceed int64: 9223372036854775808 fails as an invalid
                // value, while -9223372036854775808 arrives as Signed and is kept; a fraction or
                // exponent, as in 1.0, is the wrong type.
                if (n.u > static_cast<uint64_t>(INT64_MAX)) return fail(ReadError::InvalidValue, describe_number(n), kExpectId);
                out = static_cast<int64_t>(n.u);
                return true;
            default:
                return fail(ReadError::InvalidType, describe_number(n), kExpectId);
        }
    }

    // A number rounded to single precision; null reads as NaN so that every
    // index the writer produces (NaN and infinities become null) loads back.
    bool read_f32(float& out) {
        const int c = json_.skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c == 'n') {
            if (!json_.read_literal(c)) return false;
            out = __builtin_nanf("");
            return true;
        }
        if (c != '-' && !is_digit(c)) return fail_unexpected(c, kExpectFloat);
        Number n;
        if (!json_.read_number(n)) return false;
        // Integers are rounded too: 16777217 is stored as 16777216.
        switch (n.kind) {
            case Number::Unsigned: out = static_cast<float>(n.u); break;
            case Number::Signed: out = static_cast<float>(n.i); break;
            default: out = static_cast<float>(n.d); break;
        }
        return true;
    }

    // The elements up to kept_vector_elements_ go into `out`, later ones
    // into a scratch list that is emptied after each run (at most a buffer's
    // worth); `length` counts them all.
    bool read_vector(std::vector<float>& out, uint64_t& length) {
        const int c = json_.skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c != '[') return fail_unexpected(c, kExpectSequence);
        json_.eat();
        if (!json_.enter()) return false;
        bool first = true;
        uint64_t dropped = 0;
        auto count_dropped = [&] {
            dropped += dropped_elements_.size();
            dropped_elements_.clear();
            if (out.size() > kept_vector_elements_) {
                dropped += out.size() - kept_vector_elements_;
                out.resize(kept_vector_elements_);
            }
        };
        while (true) {
            // The target is chosen anew on each pass: while out is short of the kept count the
            // fast run appends there and may overshoot it, and count_dropped then trims the
            // surplus into the count. With a kept count of 3, a run of 5 leaves out at 5, so
            // dropped gains 2 and out is cut back to 3.
            std::vector<float>& into = out.size() < kept_vector_elements_ ? out : dropped_elements_;
            // The fast path takes what it can; any element it stops at is left to next_element and
            // read_f32 below, which also report the errors.
            json_.read_float_run(into, first);
            const int next = json_.next_element(first);
            if (next == kEnd) return false;
            if (next == ']') break;
            float value = 0.0f;
            if (!read_f32(value)) return false;
            into.push_back(value);
            count_dropped();
        }
        count_dropped();
        // With the default kept count nothing is dropped and length equals out.size(); with a kept
        // count of 0, out stays empty but every element is still counted.
        length = out.size() + dropped;
        json_.eat();
        json_.leave();
        return true;
    }

    bool read_text(std::string& out) {
        const int c = json_.skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c != '"') return fail_unexpected(c, kExpectText);
        return json_.read_string(out);
    }

    // The wrong kind of value where `expected` was due: reads the value far
    // enough to name it, then fails "invalid type". `c` is its examined
    // first byte.
    bool fail_unexpected(int c, std::string_view expected) {
        // Literals and strings are read in full so the message can quote them, e.g. "boolean
        // `true`" or "string \"abc\""; sequences and maps are named by their opening byte without
        // being read. If reading the value itself fails, that error is returned instead.
        switch (c) {
            case 'n':
            case 't':
            case 'f': {
                if (!json_.read_literal(c)) return false;
                const char* found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
                return fail(ReadError::InvalidType, found, expected);
            }
            case '"': {
                std::string text;
                if (!json_.read_string(text)) return false;
                return fail(ReadError::InvalidType, "string " + describe_string(text), expected);
            }
            case '[': return fail(ReadError::InvalidType, "sequence", expected);
            case '{': return fail(ReadError::InvalidType, "map", expected);
            default: break;
        }
        if (c == '-' || is_digit(c)) {
            Number n;
            if (!json_.read_number(n)) return false;
            return fail(ReadError::InvalidType, describe_number(n), expected);
        }
        // A byte that starts no JSON value, such as ']' or 'x', fails as expected-value.
        return fail(ReadError::ExpectedValue);
    }

    JsonScanner json_;
    // Holds each member name; kept across objects so its storage is reused.
    std::string key_;
    const uint64_t kept_vector_elements_;
    uint64_t vector_length_ = 0;
    // Scratch for elements past the kept count; as a member, it keeps its capacity from one vector
    // to the next.
    std::vector<float> dropped_elements_;
};

}  // namespace

Status read_anchors(ByteSource& source, const AnchorVisitor& visit, uint64_t kept_vector_elements) {
    // The scanner holds a kept-digit buffer of about 1 KiB: keep it off the stack.
    auto reader = std::make_unique<AnchorReader>(source, kept_vector_elements);
    return reader->read(visit);
}

Result<std::vector<IntentAnchor>> deserialize_anchors(ByteSource& source) {
    std::vector<IntentAnchor> anchors;
    // The record is reused, so each anchor is copied into the list; the default kept count keeps
    // whole vectors, and the length argument is unused.
    Status read = read_anchors(source, [&](IntentAnchor& anchor, uint64_t) { anchors.push_back(anchor); });
    if (!read) return read.take_error();
    return anchors;
}

}  // namespace tovi::index_file
