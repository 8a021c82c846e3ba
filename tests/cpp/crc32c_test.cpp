// CRC-32C: the standard check value, and the fast kernel against the
// table-driven one for every alignment and length around its block size.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "support/crc32c.h"

using namespace tovi;
using namespace tovi::testing;

int main() {
    check(crc32c(0, "123456789", 9) == 0xE3069283u, "check value of \"123456789\"");
    check(crc32c(0, "", 0) == 0, "empty input");
    check(crc32c_kernels::portable(0, "123456789", 9) == 0xE3069283u, "portable check value");

    std::mt19937_64 random(7);
    std::vector<unsigned char> bytes(3 * 4096 * 3 + 100);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    if (crc32c_kernels::sse42_supported()) {
        for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4095}, size_t{12287}, size_t{12288},
                              size_t{12289}, size_t{24576 + 13}, bytes.size() - 3}) {
            for (size_t offset = 0; offset < 3; ++offset) {
                const uint32_t a = crc32c_kernels::portable(0, bytes.data() + offset, length);
                const uint32_t b = crc32c_kernels::sse42(0, bytes.data() + offset, length);
                check(a == b, "sse4.2 kernel equals the portable one at length " + std::to_string(length));
            }
        }
    }
    // Extending a checksum equals checksumming the whole.
    const uint32_t whole = crc32c(0, bytes.data(), bytes.size());
    const uint32_t first = crc32c(0, bytes.data(), 20000);
    check(crc32c(first, bytes.data() + 20000, bytes.size() - 20000) == whole, "extension");
    // Joining pieces checksummed apart equals checksumming the whole.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4096}, size_t{20000}, bytes.size()}) {
        const uint32_t a = crc32c(0, bytes.data(), cut);
        const uint32_t b = crc32c(0, bytes.data() + cut, bytes.size() - cut);
        check(crc32c_combine(a, b, bytes.size() - cut) == whole, "combine at " + std::to_string(cut));
    }
    return finish("crc32c_test");
}
