// CRC-32C (Castagnoli), the checksum of snapshot files.
//
// The SSE4.2 instruction computes it eight bytes at a time; three
// independent streams over the thirds of each block keep the instruction's
// latency hidden, and their states are joined with a precomputed shift. A
// table-driven version gives the same values on processors without SSE4.2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi {

// Extends the checksum `crc` (0 for an empty input) by `size` bytes: the
// standard CRC-32C, so crc32c(0, "123456789", 9) == 0xE3069283.
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

// The checksum of A followed by B from crc32c(0, A), crc32c(0, B) and |B|:
// pieces checksummed apart (on several threads) joined in order.
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

namespace crc32c_kernels {
uint32_t portable(uint32_t crc, const void* data, size_t size);
bool sse42_supported();
uint32_t sse42(uint32_t crc, const void* data, size_t size);  // only where sse42_supported()
}  // namespace crc32c_kernels

}  // namespace tovi
