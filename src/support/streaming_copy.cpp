// Non-temporal copies with SSE2, which every x86-64 processor has.
#include "support/streaming_copy.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovi {

void stream_down(void* to, const void* from, size_t bytes) {
    auto* out = static_cast<char*>(to);
    const auto* in = static_cast<const char*>(from);
    if (out == in || bytes == 0) return;
    // A head up to the first 16-byte boundary of the target through the
    // cache, so that the streamed stores are aligned.
    const size_t head = std::min(bytes, (16 - reinterpret_cast<uintptr_t>(out) % 16) % 16);
    std::memmove(out, in, head);
    out += head;
    in += head;
    bytes -= head;
    // Four loads, then four stores: the target lies below the source, so a
    // store never reaches bytes still to be read.
    for (; bytes >= 64; bytes -= 64, in += 64, out += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
    }
    std::memmove(out, in, bytes);
}

void streaming_copies_done() { _mm_sfence(); }

}  // namespace tovi
