// float32_power_of_two: the bits of float32(pow(2.0, t)) for every t a
// recall can ask for: random exponents over the whole range and beyond it,
// exponents just below 0, whole-second ages over common half-lives, exact
// powers of two, and the values whose result lies nearest a float32
// rounding boundary (where the polynomial must hand over to pow).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "check.h"
#include "vector_index/power_of_two.h"

using tovi::testing::fail;
using tovi::vector_index::float32_power_of_two;

namespace {

uint32_t bits(float value) {
    uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

void check_exponent(double t) {
    const float got = float32_power_of_two(t);
    const float expected = static_cast<float>(std::pow(2.0, t));
    if (bits(got) != bits(expected)) fail("t = %.17g: %a, pow gives %a", t, static_cast<double>(got),
                                          static_cast<double>(expected));
}

}  // namespace

int main() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> whole(-160.0, 0.0), near_zero(-1e-6, 0.0);
    for (int i = 0; i < 300000; ++i) {
        check_exponent(whole(rng));
        check_exponent(near_zero(rng));
    }
    for (double half_life : {1.0, 10.0, 3600.0, 86400.0, 604800.0}) {
        for (int64_t age = 0; age < 200000; age += 7) check_exponent(-static_cast<double>(age) / half_life);
    }
    for (int n = -160; n <= 0; ++n) {
        check_exponent(n);
        check_exponent(std::nextafter(static_cast<double>(n), 0.0));
        check_exponent(std::nextafter(static_cast<double>(n), -1000.0));
    }
    // Exponents whose power lies on a float32 midpoint, and one double ulp to
    // either side: log2 of (m + 1/2) 2^-24 for mantissas m of 24 bits.
    std::uniform_int_distribution<uint32_t> mantissa(1u << 23, (1u << 24) - 2);
    for (int i = 0; i < 20000; ++i) {
        const double midpoint = (static_cast<double>(mantissa(rng)) + 0.5) * 0x1p-24;
        const double t = std::log2(midpoint) - static_cast<double>(i % 100);
        check_exponent(t);
        check_exponent(std::nextafter(t, 0.0));
        check_exponent(std::nextafter(t, -1000.0));
    }
    for (double t : {0.0, -0.0, -std::numeric_limits<double>::infinity(), -126.0, -149.0, -150.0, -151.0,
                     -std::numeric_limits<double>::denorm_min()}) {
        check_exponent(t);
    }
    return tovi::testing::finish("power_of_two");
}
