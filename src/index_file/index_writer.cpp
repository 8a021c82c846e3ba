// The index file writer. Every piece is formatted straight into the sink's
// buffer; a failed drain stops the writing at the next check.
#include "index_file/index_writer.h"

#include <cstring>
#include <string_view>

#include "index_file/float_format.h"

namespace tovi::index_file {

namespace {

// Bytes that need an escape inside a string: '"', '\\' and 0x00-0x1F.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

bool write_string(ByteSink& sink, std::string_view text) {
    if (!sink.put('"')) return false;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        if (!sink.append(text.substr(run, i - run))) return false;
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
        if (!sink.append(std::string_view(escape, length))) return false;
        run = i + 1;
    }
    return sink.append(text.substr(run)) && sink.put('"');
}

// The vector's elements separated by ",", in room reserved a number at a time.
bool write_floats(ByteSink& sink, const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char* out = sink.reserve(kMaxFloatText + 1);
        if (out == nullptr) return false;
        if (i > 0) *out++ = ',';
        sink.commit(format_float32(values[i], out));
    }
    return true;
}

bool write_anchor(ByteSink& sink, bool first, int64_t id, const float* vector, size_t length,
                  std::string_view description, float importance, std::string_view tags) {
    char* out = sink.reserve(1 + 6 + 20 + 11);
    if (out == nullptr) return false;
    if (!first) *out++ = ',';
    std::memcpy(out, "{\"id\":", 6);
    out = format_int64(id, out + 6);
    std::memcpy(out, ",\"vector\":[", 11);
    sink.commit(out + 11);
    if (!write_floats(sink, vector, length)) return false;
    if (!sink.append("],\"description\":")) return false;
    if (!write_string(sink, description)) return false;
    out = sink.reserve(14 + kMaxFloatText + 8);
    if (out == nullptr) return false;
    std::memcpy(out, ",\"importance\":", 14);
    out = format_float32(importance, out + 14);
    std::memcpy(out, ",\"tags\":", 8);
    sink.commit(out + 8);
    return write_string(sink, tags) && sink.put('}');
}

Status failure_of(const ByteSink& sink) { return sink.failure(); }

}  // namespace

Status serialize_anchors(const AnchorStore& store, ByteSink& sink) {
    if (!sink.put('[')) return failure_of(sink);
    const size_t dimension = static_cast<size_t>(store.dimension());
    for (size_t i = 0; i < store.size(); ++i) {
        if (!write_anchor(sink, i == 0, store.id(i), store.vector(i), dimension, store.description(i),
                          store.importance(i), store.tags(i))) {
            return failure_of(sink);
        }
    }
    if (!sink.put(']')) return failure_of(sink);
    return Ok{};
}

Status serialize_anchors(std::span<const IntentAnchor> anchors, ByteSink& sink) {
    if (!sink.put('[')) return failure_of(sink);
    for (size_t i = 0; i < anchors.size(); ++i) {
        const IntentAnchor& a = anchors[i];
        if (!write_anchor(sink, i == 0, a.id, a.vector.data(), a.vector.size(), a.description, a.importance,
                          a.tags)) {
            return failure_of(sink);
        }
    }
    if (!sink.put(']')) return failure_of(sink);
    return Ok{};
}

}  // namespace tovi::index_file
