// CRC-32C: the reflected polynomial 0x82F63B78, initial and final inversion.
//
// The kernels work on the raw register (no inversion), which is linear: the
// register after A followed by B is shift(reg(A), |B|) xor reg(B) when B's
// stream starts from 0. shift(r, n) multiplies r by x^(8n) modulo the
// polynomial; for the one fixed length the fast kernel needs, it is four
// byte-indexed tables built once by running zero bytes through the register.
#include "support/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace tovi {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// Byte-at-a-time table (slice-by-8 on top of it).
struct PortableTables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    constexpr PortableTables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r = b;
            for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1u) != 0 ? kPolynomial : 0u);
            t[0][b] = r;
        }
        for (size_t k = 1; k < 8; ++k) {
            for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
        }
    }
};
constexpr PortableTables kTables;

uint32_t raw_portable(uint32_t reg, const unsigned char* p, size_t size) {
    const auto& t = kTables.t;
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= reg;
        reg = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
              t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
        p += 8;
        size -= 8;
    }
    while (size-- != 0) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFFu];
    return reg;
}

// Bytes per stream in one block of the fast kernel.
constexpr size_t kStreamBytes = 4096;

__attribute__((target("sse4.2"))) uint32_t raw_sse42_serial(uint32_t reg, const unsigned char* p, size_t size) {
    uint64_t r = reg;
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        r = _mm_crc32_u64(r, word);
        p += 8;
        size -= 8;
    }
    auto r32 = static_cast<uint32_t>(r);
    while (size-- != 0) r32 = _mm_crc32_u8(r32, *p++);
    return r32;
}

// shift(r, kStreamBytes) as four tables, one per byte of r.
struct ShiftTables {
    std::array<std::array<uint32_t, 256>, 4> t{};
    ShiftTables() {
        static const unsigned char zeros[kStreamBytes] = {};
        for (uint32_t k = 0; k < 4; ++k) {
            for (uint32_t b = 0; b < 256; ++b) t[k][b] = raw_portable(b << (8 * k), zeros, kStreamBytes);
        }
    }
    uint32_t shift(uint32_t r) const {
        return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
    }
};

__attribute__((target("sse4.2"))) uint32_t raw_sse42(uint32_t reg, const unsigned char* p, size_t size) {
    static const ShiftTables shift;
    while (size >= 3 * kStreamBytes) {
        uint64_t a = reg, b = 0, c = 0;
        const unsigned char* pb = p + kStreamBytes;
        const unsigned char* pc = p + 2 * kStreamBytes;
        for (size_t i = 0; i < kStreamBytes; i += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, pb + i, 8);
            std::memcpy(&wc, pc + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            c = _mm_crc32_u64(c, wc);
        }
        // a covers the first third, b the second, c the third.
        reg = shift.shift(shift.shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
              static_cast<uint32_t>(c);
        p += 3 * kStreamBytes;
        size -= 3 * kStreamBytes;
    }
    return raw_sse42_serial(reg, p, size);
}

// a(x) * b(x) modulo the polynomial, in the reflected bit order (bit 31 is
// x^0).
uint32_t multiply_modulo(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = uint32_t{1} << 31; bit != 0 && a != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
            a ^= bit;
        }
        b = (b & 1u) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8n) modulo the polynomial: the shift of the register over n zero
// bytes, by squaring (x^(2^k) for the set bits k of 8n).
uint32_t shift_of_bytes(uint64_t n) {
    uint32_t result = uint32_t{1} << 31;  // x^0
    uint32_t power = uint32_t{1} << 23;   // x^8
    for (; n != 0; n >>= 1) {
        if ((n & 1u) != 0) result = multiply_modulo(power, result);
        power = multiply_modulo(power, power);
    }
    return result;
}

}  // namespace

namespace crc32c_kernels {

uint32_t portable(uint32_t crc, const void* data, size_t size) {
    return ~raw_portable(~crc, static_cast<const unsigned char*>(data), size);
}

bool sse42_supported() {
    static const bool supported = __builtin_cpu_supports("sse4.2");
    return supported;
}

uint32_t sse42(uint32_t crc, const void* data, size_t size) {
    return ~raw_sse42(~crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace crc32c_kernels

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
    return crc32c_kernels::sse42_supported() ? crc32c_kernels::sse42(crc, data, size)
                                             : crc32c_kernels::portable(crc, data, size);
}

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    // The inversions at both ends cancel out of the register's linearity
    // (see the top of this file), leaving shift(crc_a, |B|) xor crc_b.
    return multiply_modulo(shift_of_bytes(length_b), crc_a) ^ crc_b;
}

}  // namespace tovi
