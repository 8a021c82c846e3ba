// The image-data scanner behind sanitize_text.
//
// It behaves like the regular expression data:image/[^;]+;base64,[^"'\s>]+
// (\s being White_Space) replaced with leftmost-first, greedy, non-overlapping
// matching, but needs no engine: because "[^;]+" cannot cross a ";", a match
// at p exists exactly when the first ";" after "data:image/" is at least one
// character in, is followed by "base64," and then by a payload character; the
// greedy payload then runs to the first character that ends it. A failed
// candidate sends the search on to p + 1, so an image starting inside it is
// still found.
//
// Linear time: candidates only move forward, the position of the next ";" is
// cached and only ever searched past once, and a payload is read once, as
// part of the match it belongs to.
#include "sanitizer/sanitize_text.h"

#include <algorithm>
#include <cstring>

#include "sanitizer/character_classes.h"

namespace tovi::sanitizer {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

constexpr char kPrefix[] = "data:image/";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr char kBase64[] = ";base64,";
constexpr size_t kBase64Length = sizeof(kBase64) - 1;
constexpr char kMarker[] = "[IMAGE_DATA]";
constexpr size_t kMarkerLength = sizeof(kMarker) - 1;

template <class Unit>
bool equals_ascii(const Unit* at, const char* literal, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (at[i] != static_cast<unsigned char>(literal[i])) return false;
    }
    return true;
}

// First index in [from, to) holding `value`, or kNone.
template <class Unit>
size_t find_unit(const Unit* text, size_t from, size_t to, Unit value) {
    for (size_t i = from; i < to; ++i) {
        if (text[i] == value) return i;
    }
    return kNone;
}

template <>
size_t find_unit(const uint8_t* text, size_t from, size_t to, uint8_t value) {
    if (from >= to) return kNone;
    const void* hit = std::memchr(text + from, value, to - from);
    return hit == nullptr ? kNone : static_cast<size_t>(static_cast<const uint8_t*>(hit) - text);
}

template <class Unit>
class Scanner {
public:
    Scanner(const Unit* text, size_t length) : text_(text), length_(length) {}

    // The first "data:image/" starting in [from, before), or kNone.
    size_t find_prefix(size_t from, size_t before) const {
        if (length_ < kPrefixLength) return kNone;
        const size_t last = std::min(before, length_ - kPrefixLength + 1);
        for (size_t p = from; p < last; ++p) {
            p = find_unit(text_, p, last, static_cast<Unit>('d'));
            if (p == kNone) return kNone;
            if (equals_ascii(text_ + p, kPrefix, kPrefixLength)) return p;
        }
        return kNone;
    }

    // Where the payload of an image starting at `start` (a "data:image/")
    // begins, or kNone when there is no image at `start`. Calls must come
    // with increasing `start`.
    size_t payload_start(size_t start) {
        const size_t subtype = start + kPrefixLength;
        const size_t semicolon = next_semicolon(subtype);
        if (semicolon == subtype || length_ - semicolon < kBase64Length + 1) return kNone;
        if (!equals_ascii(text_ + semicolon, kBase64, kBase64Length)) return kNone;
        const size_t payload = semicolon + kBase64Length;
        return ends_payload(text_[payload]) ? kNone : payload;
    }

    // The end of the greedy payload run that begins at `payload`.
    size_t payload_end(size_t payload) const {
        size_t i = payload;
        while (i < length_ && !ends_payload_fast(text_[i])) ++i;
        return i;
    }

private:
    // The first ";" at or after `from`, or length_ when there is none.
    // `from` never decreases between calls, so a ";" found earlier stays the
    // answer until `from` passes it, and each character is searched once.
    size_t next_semicolon(size_t from) {
        if (semicolon_ != kNone && from <= semicolon_) return semicolon_;
        const size_t hit = find_unit(text_, from, length_, static_cast<Unit>(';'));
        semicolon_ = hit == kNone ? length_ : hit;
        return semicolon_;
    }

    const Unit* text_;
    size_t length_;
    size_t semicolon_ = kNone;
};

// Appends up to the output limit.
template <class Unit>
void append_bounded(std::vector<Unit>& out, const Unit* from, size_t count) {
    count = std::min(count, kOutputLimit - out.size());
    out.insert(out.end(), from, from + count);
}

template <class Unit>
void append_marker(std::vector<Unit>& out) {
    const size_t count = std::min(kMarkerLength, kOutputLimit - out.size());
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<Unit>(kMarker[i]));
}

template <class Unit>
void trim_white_space(std::vector<Unit>& out) {
    size_t end = out.size();
    while (end > 0 && is_white_space(out[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && is_white_space(out[begin])) ++begin;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(end), out.end());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(begin));
}

template <class Unit>
std::vector<Unit> sanitize(const Unit* text, size_t length) {
    const size_t limited = std::min(length, kInputLimit);
    std::vector<Unit> out;
    // A match is longer than the marker, so the result never outgrows the text.
    out.reserve(std::min(limited, kOutputLimit));

    Scanner<Unit> scanner(text, limited);
    size_t copied = 0;  // text before this has been copied or replaced
    size_t search = 0;  // the next candidate starts here or later
    while (out.size() < kOutputLimit) {
        // The plain text in front of a candidate at or beyond `window` alone
        // fills the output, so such a candidate cannot change the result.
        const size_t window = std::min(limited, copied + (kOutputLimit - out.size()));
        const size_t start = scanner.find_prefix(search, window);
        if (start == kNone) {
            append_bounded(out, text + copied, limited - copied);
            break;
        }
        const size_t payload = scanner.payload_start(start);
        if (payload == kNone) {
            search = start + 1;
            continue;
        }
        append_bounded(out, text + copied, start - copied);
        append_marker(out);
        if (out.size() >= kOutputLimit) break;
        copied = search = scanner.payload_end(payload);
    }
    trim_white_space(out);
    return out;
}

}  // namespace

std::vector<uint8_t> sanitize_text(const uint8_t* text, size_t length) { return sanitize(text, length); }
std::vector<uint16_t> sanitize_text(const uint16_t* text, size_t length) { return sanitize(text, length); }
std::vector<uint32_t> sanitize_text(const uint32_t* text, size_t length) { return sanitize(text, length); }

}  // namespace tovi::sanitizer
