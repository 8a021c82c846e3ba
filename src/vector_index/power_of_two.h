// float32(pow(2.0, t)) for t <= 0, the recency of a recall, at a fraction of
// pow's cost and with its bits.
//
// A polynomial gives 2^t to within 2^-46 of its value; when no float32
// rounding boundary (a midpoint between two floats) lies within 2^-40 of
// that value, pow's result (within one double ulp of 2^t) rounds to the same
// float32 as the polynomial's. Otherwise, and outside the range where the
// result is a normal float, pow itself decides.
#pragma once

#include <cmath>
#include <limits>

namespace tovi::vector_index {

inline float float32_power_of_two(double t) {
    if (!(t > -126.0 && t < 0.0)) return static_cast<float>(std::pow(2.0, t));
    // t = n + f with |f| <= 1/2, and 2^f = e^x for x = f ln 2 (|x| < 0.35):
    // Taylor's series to x^13 leaves less than 2^-56.
    const double n = std::nearbyint(t);
    const double x = (t - n) * 0.693147180559945309417232121458;
    double sum = 1.0 / 6227020800.0;  // 1/13!
    constexpr double kInverseFactorials[13] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                               1.0 / 362880.0,    1.0 / 40320.0,    1.0 / 5040.0,
                                               1.0 / 720.0,       1.0 / 120.0,      1.0 / 24.0,
                                               1.0 / 6.0,         1.0 / 2.0,        1.0,
                                               1.0};
    for (double coefficient : kInverseFactorials) sum = sum * x + coefficient;
    const double value = std::ldexp(sum, static_cast<int>(n));
    const float rounded = static_cast<float>(value);
    // The two boundaries around the float, exact in double.
    const double below = (static_cast<double>(rounded) +
                          static_cast<double>(std::nextafter(rounded, 0.0f))) / 2.0;
    const double above = (static_cast<double>(rounded) +
                          static_cast<double>(std::nextafter(rounded, std::numeric_limits<float>::infinity()))) /
                         2.0;
    const double margin = value * 0x1p-40;
    if (value - below > margin && above - value > margin) return rounded;
    return static_cast<float>(std::pow(2.0, t));
}

}  // namespace tovi::vector_index
