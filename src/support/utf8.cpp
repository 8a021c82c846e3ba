// Strict UTF-8 validation, byte by byte, with a skip over plain ASCII.
#include "support/utf8.h"

#include <cstring>

namespace tovi::utf8 {

namespace {

// Length of the run of ASCII bytes at the start of [p, end), eight at a time.
size_t ascii_prefix(const char* p, const char* end) {
    const char* start = p;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080u) break;
        p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return static_cast<size_t>(p - start);
}

}  // namespace

void Validator::feed_slow(unsigned char c) {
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
    if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // overlong below U+0800
        if (c == 0xED) hi_ = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;  // overlong below U+10000
        if (c == 0xF4) hi_ = 0x8F;  // above U+10FFFF
    } else {
        bad_ = true;  // a stray continuation byte, C0, C1 or F5..FF
    }
}

void Validator::feed(const char* data, size_t size) {
    const char* const end = data + size;
    while (data < end) {
        if (need_ == 0) {
            data += ascii_prefix(data, end);
            if (data == end) return;
        }
        feed_slow(static_cast<unsigned char>(*data++));
    }
}

bool is_valid(std::string_view text) {
    Validator validator;
    validator.feed(text.data(), text.size());
    return validator.valid();
}

void append(std::string& out, uint32_t cp) {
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

}  // namespace tovi::utf8
