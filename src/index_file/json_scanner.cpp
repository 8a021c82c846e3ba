// The JSON scanner: positions, failures, punctuation, strings and escapes,
// literals, and the skipping of whole values.
#include "index_file/json_scanner.h"

#include "support/utf8.h"

namespace tovi::index_file {

namespace {

// The value 0..15 of an ASCII hex digit in either case, and -1 for any other byte, kEnd included;
// read_hex4 turns -1 into InvalidEscape.
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


std::string position_suffix(Position at) {
    return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

}  // namespace

// Gives the consumed bytes back to the source before refilling, then reloads p_ and end_ from it,
// so no pointer from before the refill is used. True only when bytes arrived: zero bytes means the
// end of input. A failed read records the source's own message.
bool JsonScanner::fill() {
    if (failed_) return false;
    source_.advance_to(p_);
    Result<size_t> got = source_.refill();
    p_ = source_.cursor();
    end_ = source_.limit();
    peeked_ = false;
    if (!got) {
        failed_ = true;
        error_ = got.error().message();
        if (inside_document_) error_ += position_suffix(position());
        return false;
    }
    return got.value() > 0;
}

// A peeked byte already counts. With line_start_ 10 and p_ at offset 14, a peek gives column 5 and
// no peek gives column 4. A line feed that was peeked or taken by next() moves the position to the
// next line, column 0.
Position JsonScanner::position() const {
    if (peeked_) {
        if (*p_ == '\n') return {line_ + 1, 0};
        return {line_, offset() + 1 - line_start_};
    }
    if (newline_taken_) return {line_ + 1, 0};
    return {line_, offset() - line_start_};
}

// Only the first failure is kept; later calls leave its message and position alone. It returns
// false, so callers write `return fail(...)`, or `fail(...), kEnd` where they return a byte.
bool JsonScanner::fail(ReadError kind, std::string_view first, std::string_view second) {
    if (!failed_) {
        failed_ = true;
        error_ = read_error_message(kind, first, second) + position_suffix(position());
    }
    return false;
}

// ---- structure ----

int JsonScanner::next_element_slow(bool& first) {
    // Whitespace is skipped before the ']' test, so "[ ]" ends cleanly. The first element needs no
    // comma.
    int c = skip_whitespace();
    if (c == ']') return c;
    if (c == kEnd) return fail(ReadError::EofInList), kEnd;
    if (first) {
        first = false;
        return c;
    }
    if (c != ',') return fail(ReadError::ExpectedCommaOrBracket), kEnd;
    eat();
    c = skip_whitespace();
    // A comma directly before the close, as in "[1,]", is refused rather than returning ']'.
    if (c == ']') return fail(ReadError::TrailingComma), kEnd;
    if (c == kEnd) return fail(ReadError::EofInValue), kEnd;
    return c;
}

int JsonScanner::next_member(bool& first) {
    // On the first call a '}' returns at once, so "{}" is an empty object. After that, a member
    // needs a ',' and then a '"' to start its name.
    int c = skip_whitespace();
    if (c == '}') return c;
    if (c == kEnd) return fail(ReadError::EofInObject), kEnd;
    if (first) {
        first = false;
    } else {
        if (c != ',') return fail(ReadError::ExpectedCommaOrBrace), kEnd;
        eat();
        c = skip_whitespace();
    }
    if (c == '"') return c;
    // Only reachable after a comma, as in {"a":1,}, because a first '}' has already returned
    // above.
    if (c == '}') return fail(ReadError::TrailingComma), kEnd;
    if (c == kEnd) return fail(ReadError::EofInValue), kEnd;
    return fail(ReadError::KeyMustBeString), kEnd;
}

bool JsonScanner::expect_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        eat();
        return true;
    }
    // The end of input inside an object is reported as EOF, not as a missing colon.
    return fail(c == kEnd ? ReadError::EofInObject : ReadError::ExpectedColon);
}

bool JsonScanner::read_literal(int first) {
    // Only the word's own bytes are taken. Whatever follows, such as the 'x' of nullx, is left for
    // the caller's structure check.
    eat();
    const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
    for (char want : rest) {
        const int c = next();
        if (c == kEnd) return fail(ReadError::EofInValue);
        if (c != static_cast<unsigned char>(want)) return fail(ReadError::ExpectedIdent);
    }
    return true;
}

// ---- strings ----

// After the opening quote: the string's text into `*out`, or, when `out` is
// null, only checked (a skipped string costs no memory however long). Once
// the text passes `kept` bytes it is dropped and the rest only checked, so
// `*out` ends up empty.
bool JsonScanner::scan_string(std::string* out, size_t kept) {
    utf8::Validator validator;
    if (out != nullptr) out->clear();
    while (true) {
        // Once the kept text grows past `kept`, its bytes so far go to the validator and its
        // memory is released. The string is still checked to its end. With SIZE_MAX this never
        // happens.
        if (out != nullptr && out->size() > kept) {
            validator.feed(out->data(), out->size());
            out->clear();
            out->shrink_to_fit();
            out = nullptr;
        }
        // Plain bytes straight from the buffer.
        const char* start = p_;
        // Stops at a quote, a backslash, a control byte or the buffer's end. Bytes of 0x80 and
        // above pass and are checked as UTF-8 later.
        while (p_ < end_) {
            const auto b = static_cast<unsigned char>(*p_);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++p_;
        }
        if (out != nullptr) {
            out->append(start, static_cast<size_t>(p_ - start));
        } else {
            validator.feed(start, static_cast<size_t>(p_ - start));
        }
        const int c = next();
        if (c == kEnd) return fail(ReadError::EofInString);
        if (c == '"') {
            // Kept text is validated once it is whole. Dropped text goes through the streaming
            // validator, so a sequence split across refills or escapes is still judged as a whole.
            const bool valid = out != nullptr ? utf8::is_valid(*out) : validator.valid();
            return valid || fail(ReadError::InvalidUnicode);
        }
        if (c == '\\') {
            // For a dropped string, an escape is decoded into escape_scratch_, fed to the
            // validator, then cleared, so the scratch holds one escape at a time.
            std::string& decoded = out != nullptr ? *out : escape_scratch_;
            if (!read_escape(decoded)) return false;
            if (out == nullptr) {
                validator.feed(escape_scratch_.data(), escape_scratch_.size());
                escape_scratch_.clear();
            }
            continue;
        }
        // Any other byte got here only because the fast loop reached end_ before next() refilled
        // the buffer.
        if (c < 0x20) return fail(ReadError::ControlCharacter);
        // A byte the scan stopped at because the buffer ran out.
        if (out != nullptr) {
            *out += static_cast<char>(c);
        } else {
            validator.feed(static_cast<unsigned char>(c));
        }
    }
}

bool JsonScanner::read_hex4(uint32_t& out) {
    // Digits accumulate high first: "00e9" gives 0, 0, 14, then 0xE9. Each digit comes through
    // next(), so the four may span a refill.
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const int c = next();
        if (c == kEnd) return fail(ReadError::EofInString);
        const int v = hex_value(c);
        if (v < 0) return fail(ReadError::InvalidEscape);
        out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
}

// After a backslash: decodes one escape and appends its UTF-8 to `out`.
bool JsonScanner::read_escape(std::string& out) {
    const int c = next();
    char plain;
    switch (c) {
        case kEnd: return fail(ReadError::EofInString);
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
            if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(ReadError::LoneSurrogate);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    const int b = next();
                    if (b == kEnd) return fail(ReadError::EofInString);
                    if (b != want) return fail(ReadError::UnfinishedSurrogate);
                }
                uint32_t low = 0;
                if (!read_hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail(ReadError::LoneSurrogate);
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8::append(out, unit);
            return true;
        }
        default:
            return fail(ReadError::InvalidEscape);
    }
    out += plain;
    return true;
}

// ---- skipping a value of any shape ----

// Without recursion: the open containers sit on a small stack bounded by the
// nesting limit.
bool JsonScanner::skip_value() {
    // depth_ is restored on success. enter() fails before top can pass kMaxNesting, so the stack
    // of '[' and '{' never overflows.
    const int base_depth = depth_;
    char stack[kMaxNesting + 1];
    int top = 0;  // containers open inside the skipped value
    bool after_comma = false;
    while (true) {
        int c = skip_whitespace();
        if (c == kEnd) return fail(ReadError::EofInValue);
        // Refuses "[1,]". The object form of this check is made where a key is due.
        if (after_comma && c == ']') return fail(ReadError::TrailingComma);
        bool opened = false;
        switch (c) {
            case 'n':
            case 't':
            case 'f':
                if (!read_literal(c)) return false;
                break;
            case '"':
                eat();
                if (!scan_string(nullptr, 0)) return false;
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
                return fail(ReadError::ExpectedValue);
        }
        // After a value, or just inside a new container: close what ends
        // here, then find where the next value starts.
        bool after_value = !opened;
        after_comma = false;
        while (true) {
            // Nothing is still open: the scalar, or the outermost container, has ended.
            if (top == 0) {
                depth_ = base_depth;
                return true;
            }
            const bool in_list = stack[top - 1] == '[';
            c = skip_whitespace();
            if (c == kEnd) return fail(in_list ? ReadError::EofInList : ReadError::EofInObject);
            if (c == ',' && after_value) {
                eat();
                after_comma = true;
                break;
            }
            if (c == (in_list ? ']' : '}')) {
                eat();
                --top;
                // A closed container is a value of its parent, so a ',' or another close may
                // follow.
                leave();
                after_value = true;
                continue;
            }
            if (after_value) return fail(in_list ? ReadError::ExpectedCommaOrBracket : ReadError::ExpectedCommaOrBrace);
            break;
        }
        // In an object each value needs a name string and a ':'. "{,}" fails here as
        // KeyMustBeString, and {"a":1,} as TrailingComma.
        if (stack[top - 1] == '{') {
            c = skip_whitespace();
            if (c == kEnd) return fail(after_comma ? ReadError::EofInValue : ReadError::EofInObject);
            if (c == '}' && after_comma) return fail(ReadError::TrailingComma);
            if (c != '"') return fail(ReadError::KeyMustBeString);
            eat();
            if (!scan_string(nullptr, 0) || !expect_colon()) return false;
            after_comma = false;
        }
    }
}

}  // namespace tovi::index_file
