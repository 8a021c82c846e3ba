// The text of one anchor in the index file, written into either of two
// outputs with one code: a ByteSink that drains as it fills, or memory
// known to hold at least row_text_bound() bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "index_file/float_format.h"
#include "support/byte_stream.h"

namespace tovi::index_file {

// Output into a sink: every reservation may drain it, and fails (nullptr,
// false) once a drain has failed.
struct SinkOutput {
    ByteSink& sink;
    char* reserve(size_t n) { return sink.reserve(n); }
    void commit(char* end) { sink.commit(end); }
    bool append(std::string_view bytes) { return sink.append(bytes); }
    bool put(char c) { return sink.put(c); }
};

// Output into memory with room for the whole row: nothing to check.
struct MemoryOutput {
    char* cursor;
    char* reserve(size_t) { return cursor; }
    void commit(char* end) { cursor = end; }
    bool append(std::string_view bytes) {
        if (bytes.empty()) return true;  // an empty text may have no data pointer
        std::memcpy(cursor, bytes.data(), bytes.size());
        cursor += bytes.size();
        return true;
    }
    bool put(char c) {
        *cursor++ = c;
        return true;
    }
};

// More than a row's text with the ',' before it, and than the bytes the
// writing touches past its end: punctuation, member names and the id (98
// bytes), each element of the vector (at most 17 bytes and a ','), the
// importance, and 6 bytes per text byte (an escape like \u001f).
constexpr size_t row_text_bound(size_t dimension, size_t description, size_t tags) {
    return 128 + dimension * 18 + 2 * static_cast<size_t>(kMaxFloatText) + 6 * (description + tags);
}

namespace row_text_detail {

// Bytes that need an escape inside a string: '"', '\\' and 0x00-0x1F.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <class Output>
bool write_string(Output& out, std::string_view text) {
    if (!out.put('"')) return false;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        if (!out.append(text.substr(run, i - run))) return false;
        char escape[6] = {'\\', 0, 0, 0, 0, 0};
        size_t length = 2;
        switch (c) {
            case '"': escape[1] = '"'; break;
            case '\\': escape[1] = '\\'; break;
            case 0x08: escape[1] = 'b'; break;
            case 0x09: escape[1] = 't'; break;
            case 0x0A: escape[1] = 'n'; break;
            case 0x0C: escape[1] = 'f'; break;
            case 0x0D: escape[1] = 'r'; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                std::memcpy(escape + 1, "u00", 3);
                escape[4] = kHex[c >> 4];
                escape[5] = kHex[c & 15];
                length = 6;
            }
        }
        if (!out.append(std::string_view(escape, length))) return false;
        run = i + 1;
    }
    return out.append(text.substr(run)) && out.put('"');
}

}  // namespace row_text_detail

// Writes one anchor as the file holds it, preceded by ',' unless it is the
// first. False once the output has failed.
template <class Output>
bool write_row(Output& out, bool first, int64_t id, const float* vector, size_t length,
               std::string_view description, float importance, std::string_view tags) {
    char* p = out.reserve(1 + 6 + 20 + 11);
    if (p == nullptr) return false;
    if (!first) *p++ = ',';
    std::memcpy(p, "{\"id\":", 6);
    p = format_int64(id, p + 6);
    std::memcpy(p, ",\"vector\":[", 11);
    out.commit(p + 11);
    for (size_t i = 0; i < length; ++i) {
        p = out.reserve(kMaxFloatText + 1);
        if (p == nullptr) return false;
        if (i > 0) *p++ = ',';
        out.commit(format_float32(vector[i], p));
    }
    if (!out.append("],\"description\":") || !row_text_detail::write_string(out, description)) return false;
    p = out.reserve(14 + kMaxFloatText + 8);
    if (p == nullptr) return false;
    std::memcpy(p, ",\"importance\":", 14);
    p = format_float32(importance, p + 14);
    std::memcpy(p, ",\"tags\":", 8);
    out.commit(p + 8);
    return row_text_detail::write_string(out, tags) && out.put('}');
}

}  // namespace tovi::index_file
