// libFuzzer target for the index file reader.
//
// The first input byte picks how many bytes the source hands out per read,
// so buffer boundaries fall everywhere; reading one byte at a time must give
// the same outcome. Whatever the reader accepts must survive writing and
// reading again with every field bit for bit the same.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "index_file/index_reader.h"
#include "index_file/index_writer.h"
#include "support/byte_stream.h"

using namespace tovi;
using namespace tovi::index_file;

namespace {

bool same_float(float a, float b) {
    // NaN and infinities are written as null and read back as NaN.
    if (!std::isfinite(a)) return std::isnan(b);
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

void check_same(const std::vector<IntentAnchor>& a, const std::vector<IntentAnchor>& b) {
    if (a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].description != b[i].description || a[i].tags != b[i].tags) std::abort();
        if (!same_float(a[i].importance, b[i].importance)) std::abort();
        if (a[i].vector.size() != b[i].vector.size()) std::abort();
        for (size_t k = 0; k < a[i].vector.size(); ++k) {
            if (!same_float(a[i].vector[k], b[i].vector[k])) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] == 0 ? kStreamBufferSize : data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    MemorySource source(text, chunk);
    Result<std::vector<IntentAnchor>> first = deserialize_anchors(source);
    // Read one byte at a time, where no fast loop ever runs, the outcome is
    // the same.
    MemorySource by_bytes(text, 1);
    Result<std::vector<IntentAnchor>> slow = deserialize_anchors(by_bytes);
    if (first.ok() != slow.ok()) std::abort();
    if (!first) {
        if (first.error().message() != slow.error().message()) std::abort();
        // Every failure names its position or is a read failure (none here).
        if (first.error().message().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    check_same(first.value(), slow.value());
    StringSink sink;
    if (!serialize_anchors(first.value(), sink) || !sink.flush()) std::abort();
    MemorySource again(sink.text(), chunk);
    Result<std::vector<IntentAnchor>> second = deserialize_anchors(again);
    if (!second) std::abort();
    check_same(first.value(), second.value());
    return 0;
}
