// Reading numbers: the general decimal conversion, the short-decimal path
// for vector elements and the loop over plain elements that uses it, each
// against an independent conversion or the general path.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "index_file/decimal_number.h"
#include "index_file/short_decimal.h"
#include "index_text.h"

namespace {

using namespace tovi;
using namespace tovi::index_file;
using namespace tovi::testing;

void test_decimal_numbers() {
    auto convert = [](const std::string& integer, const std::string& fraction, int64_t exponent, double& out) {
        DecimalNumber d;
        d.reset();
        // Runs are handed over in pieces, each in a buffer of its own that
        // ends with the sources' zero byte and padding, as refills cut them;
        // the grammar hands over no lone leading zero.
        auto feed = [&](const std::string& digits, size_t piece, bool after_point) {
            for (size_t i = 0; i < digits.size(); i += piece) {
                std::string buffer = digits.substr(i, piece);
                const size_t length = buffer.size();
                buffer.append(ByteSource::kPadding, '\0');
                const char* end = buffer.data() + length;
                const char* stop = after_point ? d.fraction_digits(buffer.data(), end) : d.integer_digits(buffer.data(), end);
                check(stop == end, "a run is taken to its end");
            }
        };
        if (integer != "0") feed(integer, 7, false);
        feed(fraction, 5, true);
        d.set_exponent(exponent);
        return d.to_double(out);
    };
    double v = 0;
    // 2^53 + 1 is a tie between two doubles; a non-zero digit far beyond the
    // kept digits must still break it upwards.
    check(convert("9007199254740993", "", 0, v) && v == 9007199254740992.0, "tie to even");
    check(convert("9007199254740993", std::string(1000, '0') + "1", 0, v) && v == 9007199254740994.0,
          "sticky digit");
    // The same with zeros after the non-zero dropped digit: the tie is broken
    // by any dropped digit, not by the last one.
    check(convert("9007199254740993", std::string(1000, '0') + "1" + std::string(10, '0'), 0, v) &&
              v == 9007199254740994.0,
          "sticky digit followed by zeros");
    check(convert("9007199254740993", std::string(1011, '0'), 0, v) && v == 9007199254740992.0,
          "only zeros dropped: still a tie");
    check(convert("0", std::string(2000, '0') + "15", 2001, v) && v == 1.5, "leading zeros are not kept");
    std::string long_integer(1501, '0');
    long_integer[0] = '1';
    check(convert(long_integer, "", -1500, v) && v == 1.0, "long integer part");
    check(!convert("1", "", 309, v) && convert("1", "", 308, v) && v == 1e308, "edge of the range");
    check(!convert("18", "", 307, v), "rounds past the largest double");
    check(convert("1", "", -400, v) && v == 0.0, "underflow to zero");
    check(convert("0", "", 999999999999, v) && v == 0.0, "zero with a huge exponent");
    check(convert("", "00", -5, v) && v == 0.0, "all zeros");
    check(convert("4", "9406564584124654", -324, v) && v == 4.9406564584124654e-324, "smallest subnormal");

    // Around the 64-bit integer: digits 19 and 20 meet the kept text there.
    auto integer = [](const std::string& digits, uint64_t& out) {
        DecimalNumber d;
        d.reset();
        std::string buffer = digits + std::string(ByteSource::kPadding, '\0');
        d.integer_digits(buffer.data(), buffer.data() + digits.size());
        return d.to_uint64(out);
    };
    uint64_t u = 0;
    check(integer("18446744073709551615", u) && u == UINT64_MAX, "largest 64-bit integer");
    check(!integer("18446744073709551616", u) && !integer("99999999999999999999", u) &&
              !integer("100000000000000000000", u),
          "integers beyond 64 bits");
    check(integer("9999999999999999999", u) && u == 9999999999999999999u, "19 digits");

    // Random digit strings of every length to 40 against the C library's
    // own conversion.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 20000; ++trial) {
        const size_t length = 1 + rng() % 40;
        std::string digits;
        for (size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + rng() % 10);
        if (digits[0] == '0') digits[0] = '1' + static_cast<char>(rng() % 9);
        const size_t point = rng() % (length + 1);
        const int exponent = static_cast<int>(rng() % 80) - 40;
        const std::string whole = digits.substr(0, point), fraction = digits.substr(point);
        const std::string text = (whole.empty() ? "0" : whole) + "." + fraction + "0e" + std::to_string(exponent);
        check(convert(whole.empty() ? "0" : whole, fraction, exponent, v) && v == std::strtod(text.c_str(), nullptr),
              "random decimal " + text);
    }
}

// Vectors long enough for the reader's loop over plain elements: what it
// reads itself, what it leaves to the general path, and every fault among
// them read exactly as with one-byte reads (where that loop never runs), and
// the values against the C library's conversion rounded to single precision.
void test_element_runs() {
    const std::vector<std::string> elements = {
        "0.70710677", "-0.0", "0", "-0", "7", "-3", "1e-7", "1.5E+13", "2.5e+2", "5e-0005", "12e0",
        "123456790.0", "0.000025", "-0.0015753869", "1e22", "1e-22", "1e23", "1e-23", "9007199254740992",
        "9007199254740993", "12345678901234567890", "1234567890123456", "0.1234567890123456789",
        "99999999999999999999e-20", "4.9e-324", "1e-46", "1.4e-45", "3.4028236e38", "3.4028235e38",
        "0.30000001192092896", "1.00000005960464477539", " 2.5", "\n-2.5", "\t0.5 ", "\r\n 1", "        8",
        "0.1e-9999", "1e-001"};
    std::string run;
    std::vector<float> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string& e = elements[static_cast<size_t>(i) % elements.size()];
        run += (i == 0 ? "" : ",") + e;
        expected.push_back(static_cast<float>(std::strtod(e.c_str(), nullptr)));
    }
    const std::string head = "[{\"id\":1,\"description\":\"\",\"importance\":1,\"tags\":\"\",\"vector\":[";
    const std::string whole = head + run + "]}]";
    MemorySource source(whole);
    Result<std::vector<IntentAnchor>> read = deserialize_anchors(source);
    check(read.ok() && read.value()[0].vector.size() == expected.size(), "a long vector of every shape reads");
    if (read.ok()) {
        const std::vector<float>& got = read.value()[0].vector;
        for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
            check(std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(expected[i]),
                  "element " + elements[i % elements.size()]);
        }
    }
    const std::string faults[] = {"01", "1.", "-", "1e", "1e+", ".5", "1.5.3", "nul", "null", "true", "\"x\"",
                                  "[]", "{}", "1 2", "", "1e999", "+1", "0x1", "- 1", "1e-", "00.5", "\n\n\n1 \n"};
    for (const std::string& fault : faults) {
        for (size_t at : {size_t{0}, size_t{5}, run.size() / 2, run.size()}) {
            // At a gap between elements (or the vector's ends).
            while (at < run.size() && run[at] != ',') ++at;
            std::string text = head + run.substr(0, at);
            text += (at == 0 ? "" : ",") + fault + (at == run.size() ? "" : ",") + run.substr(at + (at < run.size()));
            text += "]}]";
            const std::string by_bytes = outcome(text, 1);
            for (size_t chunk : {size_t{70}, size_t{333}, kStreamBufferSize}) {
                check_equal(outcome(text, chunk), by_bytes, "fault " + fault + " read in pieces of " + std::to_string(chunk));
            }
        }
    }
}

// The quotient by a power of ten through a product, at the quotients that
// sit nearest to a midpoint between two floats (where it must divide) and
// at random ones, against the division itself.
void test_divide_to_float() {
    std::mt19937_64 rng(7);
    auto check_quotient = [](uint64_t digits, int k) {
        const float want = static_cast<float>(static_cast<double>(digits) / kExactPowersOfTen[k]);
        const float got = short_decimal::divide_to_float(digits, k);
        return check(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want),
                     std::to_string(digits) + "e-" + std::to_string(k));
    };
    for (int trial = 0; trial < 200000; ++trial) {
        // A midpoint between a float and the next, as digits of 17 places.
        const float f = from_bits(0x30000000u + static_cast<uint32_t>(rng() % 0x10000000u));
        const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1.0f))) / 2;
        const auto digits = static_cast<uint64_t>(std::llround(midpoint * 1e17));
        for (uint64_t d = digits - 2; d <= digits + 2; ++d) {
            if (d <= (uint64_t{1} << 53) && !check_quotient(d, 17)) return;
        }
        if (!check_quotient(rng() % ((uint64_t{1} << 53) + 1), 1 + static_cast<int>(rng() % 22))) return;
    }
}

// The portable digit run and the vector one agree at every length.
void test_digit_runs() {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 20000; ++trial) {
        std::string text(16, '\0');
        const size_t length = rng() % 24;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + rng() % 10);
        text += ",+-.e/:\xff"[rng() % 8];
        text.append(40, static_cast<char>(rng()));
        uint64_t portable = 0;
        uint64_t fast = 0;
        const char* p = text.data() + 16;
        const int a = short_decimal::digit_run_portable(p, portable);
        const int b = short_decimal::digit_run(p, fast);
        const auto want = static_cast<int>(std::min<size_t>(length, short_decimal::kRunDigits));
        const std::string digits = text.substr(16, length);
        const uint64_t value = digits.empty() ? 0 : std::stoull(digits.substr(0, short_decimal::kRunDigits));
        check(a == want && b == want && portable == value && fast == value, "digit run of " + digits);
    }
}

}  // namespace

int main() {
    test_decimal_numbers();
    test_element_runs();
    test_divide_to_float();
    test_digit_runs();
    return tovi::testing::finish("number_reading_test");
}
