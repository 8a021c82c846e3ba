// The index file's number text, streaming and failure paths, below Python.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "index_text.h"
#include "graph/worker_pool.h"
#include "index_file/float_format.h"
#include "index_file/index_reader.h"
#include "index_file/index_writer.h"
#include "index_file/read_errors.h"
#include "index_file/short_decimal.h"
#include "support/byte_stream.h"

namespace {

using namespace tovi;
using namespace tovi::index_file;

using tovi::testing::check;
using tovi::testing::check_equal;
using tovi::testing::from_bits;
using tovi::testing::outcome;
using tovi::testing::write;

// Bit patterns that stress the digit search: every exponent with mantissas at
// both ends of the binade, all small subnormals, and a stride over the rest.
std::vector<uint32_t> sample_patterns() {
    // A fixed seed keeps the sampled mantissas the same on every run.
    std::vector<uint32_t> out;
    std::mt19937 rng(12345);
    const uint32_t mantissas[] = {0, 1, 2, 3, 4, 0x7FFFFF, 0x7FFFFE, 0x7FFFFD, 0x400000, 0x3FFFFF, 0x400001};
    // Exponent 255 (infinities and NaNs) is left out here; the stride below covers only the finite
    // range up to 0x7F800000.
    for (uint32_t e = 0; e < 255; ++e) {
        for (uint32_t m : mantissas) out.push_back(e << 23 | m);
        for (int k = 0; k < 64; ++k) out.push_back(e << 23 | (rng() & 0x7FFFFF));
    }
    // Patterns 1 to 4095 are the smallest subnormals, which have the fewest significant bits.
    for (uint32_t m = 1; m < 4096; ++m) out.push_back(m);
    // A stride of 7919 walks about a million patterns across all positive finite values.
    for (uint64_t b = 0; b < 0x7F800000u; b += 7919) out.push_back(static_cast<uint32_t>(b));
    const size_t positives = out.size();
    // Each positive pattern is repeated with the sign bit set, doubling the list.
    for (size_t i = 0; i < positives; ++i) out.push_back(out[i] | 0x80000000u);
    return out;
}

// The digits and exponent of the shortest text the standard library writes.
void reference_digits(float v, std::string& digits, int& exponent) {
    char text[64];
    // Scientific to_chars without a precision writes the shortest text that reads back to the same
    // float, e.g. "1.5e-03".
    const auto r = std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::scientific);
    const std::string s(text, r.ptr);
    const size_t e = s.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i) {
        // The point is dropped, so "1.5e-03" yields digits "15" and exponent -3.
        if (s[i] != '.') digits += s[i];
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    exponent = std::stoi(s.substr(e + 1));
}

void test_shortest_digits(const std::vector<uint32_t>& patterns) {
    for (uint32_t b : patterns) {
        const float v = from_bits(b);
        if (!std::isfinite(v) || v == 0) continue;
        std::string want;
        int want_exponent = 0;
        reference_digits(v, want, want_exponent);
        const DecimalDigits got = shortest_digits(v);
        const std::string digits = std::to_string(got.digits);
        // shortest_digits gives the exponent of the last digit. Adding the digit count minus one
        // gives the first digit's, as to_chars writes it: digits 15 with exponent -4 give -4 + 2 -
        // 1 = -3.
        const int exponent = got.exponent + static_cast<int>(digits.size()) - 1;
        check(digits == want && exponent == want_exponent,
              "digits of " + std::to_string(b) + ": " + digits + "e" + std::to_string(exponent) + " vs " + want +
                  "e" + std::to_string(want_exponent));
    }
}

// The text the writer must give, from the standard library's shortest
// digits and the layout rules, built independently of float_format.
size_t reference_text(float v, char* out) {
    // A non-finite value is written as null, with no sign.
    if (!std::isfinite(v)) return std::memcpy(out, "null", 4), 4;
    size_t n = 0;
    // The sign bit is tested rather than v < 0, so -0.0 is written as "-0.0".
    if (std::signbit(v)) out[n++] = '-';
    if (v == 0) return std::memcpy(out + n, "0.0", 3), n + 3;
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::scientific);
    char digits[16];
    int count = 0;
    const char* p = text;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    while (count > 1 && digits[count - 1] == '0') --count;
    int e = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
    // Whole numbers up to exponent 12 are padded with zeros and given ".0". For example 1.5e3,
    // with 2 digits and exponent 3, becomes "1500.0". Since e is at least count - 1, which is at
    // least 0, the -6 bound never applies here.
    if (e >= -6 && e <= 12 && e >= count - 1) {
        for (int i = 0; i < count; ++i) out[n++] = digits[i];
        for (int i = 0; i < e - count + 1; ++i) out[n++] = '0';
        out[n++] = '.';
        out[n++] = '0';
    } else if (e >= 0 && e <= 12) {
        for (int i = 0; i < count; ++i) {
            out[n++] = digits[i];
            if (i == e) out[n++] = '.';
        }
    } else if (e >= -6 && e < 0) {
        out[n++] = '0';
        out[n++] = '.';
        for (int i = 0; i < -e - 1; ++i) out[n++] = '0';
        for (int i = 0; i < count; ++i) out[n++] = digits[i];
    } else {
        out[n++] = digits[0];
        if (count > 1) {
            out[n++] = '.';
            for (int i = 1; i < count; ++i) out[n++] = digits[i];
        }
        // Other exponents use a signed exponent with no padding, so 1e20 becomes "1e+20" and
        // 1.5e-7 becomes "1.5e-7".
        n += static_cast<size_t>(std::snprintf(out + n, 8, "e%c%d", e < 0 ? '-' : '+', e < 0 ? -e : e));
    }
    return n;
}

// Opt-in (`index_file_test --all-floats`, several minutes): the text of
// every one of the 2^32 bit patterns against the reference, and that text
// read back by the reader's short-decimal path, where it applies, against
// the C library's conversion rounded to single precision.
void test_all_floats() {
    // hardware_concurrency may return 0, hence at least one thread. Each thread takes every
    // threads-th pattern and writes only its own counters.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<uint64_t> mismatches(threads, 0);
    std::vector<uint32_t> first_mismatch(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            char ours[16 + 32 + kShortDecimalReach] = {};
            // The 16 bytes before the text and kShortDecimalReach bytes after it keep the reader's
            // look-back and look-ahead inside the array.
            char* const text = ours + 16;  // read_short_float may look 16 bytes back
            char want[32];
            for (uint64_t b = t; b <= UINT32_MAX; b += threads) {
                const float v = from_bits(static_cast<uint32_t>(b));
                char* const end = format_float32(v, text);
                const auto n = static_cast<size_t>(end - text);
                const size_t m = reference_text(v, want);
                bool same = n == m && std::memcmp(text, want, n) == 0;
                *end = ',';
                float read = 0.0f;
                // read_short_float is only tried on text that matched the reference. A null result
                // means the short path does not apply, and then nothing more is compared.
                const char* after = same ? read_short_float(text, read) : nullptr;
                if (after != nullptr) {
                    const auto converted = static_cast<float>(std::strtod(text, nullptr));
                    // The short path must stop exactly at the comma and give the same bits as
                    // strtod rounded to float.
                    same = after == end && std::bit_cast<uint32_t>(read) == std::bit_cast<uint32_t>(converted);
                }
                // Only the first mismatch per thread is kept; the count goes on growing.
                if (!same && mismatches[t]++ == 0) first_mismatch[t] = static_cast<uint32_t>(b);
            }
        });
    }
    for (std::thread& thread : pool) thread.join();
    for (unsigned t = 0; t < threads; ++t) {
        check(mismatches[t] == 0, std::to_string(mismatches[t]) + " patterns differ, the first " +
                                      std::to_string(first_mismatch[t]));
    }
    std::printf("index_file_test: all 2^32 float patterns compared\n");
}

void test_float_text(const std::vector<uint32_t>& patterns) {
    char ours[32];
    char want[32];
    for (uint32_t b : patterns) {
        const float v = from_bits(b);
        const std::string_view got(ours, static_cast<size_t>(format_float32(v, ours) - ours));
        check_equal(got, std::string_view(want, reference_text(v, want)), "text of pattern " + std::to_string(b));
    }
}

void test_float_round_trip(const std::vector<uint32_t>& patterns) {
    // Thousands of values per anchor, so numbers straddle buffer boundaries.
    IntentAnchor a;
    a.id = 1;
    for (uint32_t b : patterns) a.vector.push_back(from_bits(b));
    // importance takes one mid-list pattern so that field's number path is also read back.
    a.importance = from_bits(patterns[patterns.size() / 2]);
    const std::string text = write({a});
    MemorySource source(text);
    Result<std::vector<IntentAnchor>> back = deserialize_anchors(source);
    check(back.ok(), "round trip reads");
    if (!back) return;
    const std::vector<float>& v = back.value()[0].vector;
    check(v.size() == a.vector.size(), "round trip length");
    for (size_t i = 0; i < v.size() && i < a.vector.size(); ++i) {
        const float want = a.vector[i];
        // Non-finite values are written as null and must come back as NaN. Finite ones, including
        // -0.0, must match bit for bit.
        const bool ok = std::isfinite(want) ? std::bit_cast<uint32_t>(v[i]) == std::bit_cast<uint32_t>(want)
                                            : std::isnan(v[i]);
        check(ok, "round trip of pattern " + std::to_string(std::bit_cast<uint32_t>(want)));
    }
}

// The same input cut into pieces of every small size reads the same way.
void test_chunking() {
    // Several inputs are malformed. Reading in pieces must give the same result, error text
    // included, as reading with the default buffer size.
    const std::string inputs[] = {
        "[{\"id\":-12,\"vector\":[1.5e-3, -0.0, 123456789012345678901234567890, 7],\"description\":\"\\u00e9\\ud83d"
        "\\ude00 x\\n\",\"importance\":0.25,\"tags\":\"t\",\"skip\":[{\"a\":[1,{}],\"b\":\"\\\"\"}]}\n,"
        "[3,[],\"\",1e-50,\"\"]]  \n",
        "[{\"id\":1,\"vector\":[1.0],\"description\":\"\\ud800\\u0041\"}]",
        "[{\"id\":1,\n\"vector\":[1.0 2]}]",
        "[[1,[],\"\",1.0,\"\",2]]",
        "[{\"id\":1,\"vector\":[2.5,1e\n]}]",
        "[{\"x\":\"\\ud800\\\n\"}]",
    };
    for (const std::string& text : inputs) {
        const std::string whole = outcome(text, kStreamBufferSize);
        // Chunk sizes from 1 to 40 split every token and escape at each position.
        for (size_t chunk = 1; chunk <= 40; ++chunk) {
            check(outcome(text, chunk) == whole, "chunk " + std::to_string(chunk) + " of " + text);
        }
    }
}

// Hands out the first `good` bytes of `text`, then fails every read.
class FailingSource final : public ByteSource {
public:
    // Only the first `good` bytes are served from memory.
    FailingSource(std::string_view text, size_t good) : good_bytes_(text.substr(0, good)) {}

protected:
    Result<size_t> fill(char* into, size_t capacity) override {
        // Once the good bytes are used up, a refill that fails or gives nothing becomes EIO, so
        // every later read fails too.
        if (good_bytes_.cursor() == good_bytes_.limit()) {
            Result<size_t> more = good_bytes_.refill();
            if (!more || more.value() == 0) return os_error(EIO);
        }
        // At most `capacity` bytes are copied, so reads smaller than the buffer are served in
        // several calls.
        const size_t n = std::min(capacity, static_cast<size_t>(good_bytes_.limit() - good_bytes_.cursor()));
        std::memcpy(into, good_bytes_.cursor(), n);
        good_bytes_.advance_to(good_bytes_.cursor() + n);
        return n;
    }

private:
    MemorySource good_bytes_;
};

void test_read_failures() {
    const std::string text = "  [{\"id\":1,\"vector\":[],\"description\":\"\",\"importance\":1,\"tags\":\"\"}]  ";
    const std::string io = os_error(EIO).message();
    struct Case {
        size_t good;
        std::string message;
    } cases[] = {
        {0, io},
        {2, io},
        {3, io + " at line 1 column 3"},
        {10, io + " at line 1 column 10"},
        {text.size() - 2, io},
    };
    for (const Case& c : cases) {
        FailingSource source(text, c.good);
        Result<std::vector<IntentAnchor>> r = deserialize_anchors(source);
        check(!r.ok() && r.error().message() == c.message,
              "read failure after " + std::to_string(c.good) + ": " + (r ? "ok" : r.error().message()));
    }
}

// Accepts `room` bytes, then fails.
class FailingSink final : public ByteSink {
public:
    explicit FailingSink(size_t room) : room_(room) {}
    std::string text;
    int drains = 0;

protected:
    Status drain(const char* data, size_t size) override {
        ++drains;
        // A drain that would pass `room` is refused whole, so none of its bytes are kept.
        if (text.size() + size > room_) return os_error(ENOSPC);
        text.append(data, size);
        return Ok{};
    }

private:
    size_t room_;
};

void test_write_failure() {
    // 50 anchors of 300 floats and a 5000-byte description give a text of several buffers.
    std::vector<IntentAnchor> anchors(50);
    for (auto& a : anchors) {
        a.vector.assign(300, 0.123456f);
        a.description.assign(5000, 'd');
    }
    const std::string full = write(anchors);
    check(full.size() > 3 * kStreamBufferSize, "big enough to drain several times");
    // Room for one buffer lets the first drain through and fails the second.
    FailingSink sink(kStreamBufferSize);
    Status s = serialize_anchors(anchors, sink);
    check(!s.ok() && s.error().message() == os_error(ENOSPC).message(), "write failure returned unchanged");
    check(sink.drains == 2, "writing stops at the first failed drain");
    check(!sink.text.empty() && full.compare(0, sink.text.size(), sink.text) == 0,
          "bytes handed over before the failure stay");
    // Flushing after the failure must report an error again rather than succeed.
    check(!sink.flush().ok(), "the failure sticks");
}

// A store large enough to be formatted in parallel, with texts to escape and
// rows too long for a chunk, against the one-row-at-a-time writer.
// A store large enough to be formatted in parallel against the
// one-row-at-a-time writer: with texts to escape and rows too long for a
// chunk, and with no texts at all (a text column that was never filled).
void test_parallel_writer(bool with_texts) {
    // The wider vectors without texts keep rows long while the text column stays empty.
    const size_t dim = with_texts ? 48 : 200;
    Result<AnchorStore> made = vector_index::make_store(dim);
    if (!made) return;
    AnchorStore& store = made.value();
    std::vector<IntentAnchor> anchors;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int i = 0; i < 30000; ++i) {
        IntentAnchor a;
        // A step of 7919 from -100000 gives distinct ids, negative ones included.
        a.id = i * 7919 - 100000;
        for (size_t k = 0; k < dim; ++k) a.vector.push_back(value(rng));
        if (with_texts) {
            a.description = i % 7 == 0 ? "说明 \"" + std::to_string(i) + "\"\n" : "";
            // 100000 quotes escape to 200 KB, more than a chunk holds.
            if (i % 9000 == 4500) a.description.assign(100000, '"');  // escaped to 200 KB, bound 600 KB
            a.tags = i % 3 == 0 ? "t\x01" : "";
            a.importance = value(rng);
        }
        check(store.insert_anchor(a.id, a.vector.data(), dim, a.description, a.importance, a.tags).ok(), "insert");
        // The expected vector is read back from the store, so the reference text uses the values
        // as the store holds them.
        a.vector.assign(store.vector(store.size() - 1), store.vector(store.size() - 1) + dim);
        anchors.push_back(std::move(a));
    }
    const std::string expected = write(anchors);
    graph::WorkerPool pool(4);
    StringSink sink;
    check(serialize_anchors(store, sink, &pool).ok() && sink.flush().ok(), "parallel write");
    check(sink.text() == expected, "parallel text equals the serial text");

    // A failing sink stops the writing with its error; the bytes handed over
    // before are the text's beginning.
    FailingSink failing(3 << 20);
    Status s = serialize_anchors(store, failing, &pool);
    check(!s.ok() && s.error().message() == os_error(ENOSPC).message(), "parallel write failure returned");
    // Whatever was handed over must be the serial text's beginning and fit in the room.
    check(failing.text.size() <= (3u << 20) && expected.compare(0, failing.text.size(), failing.text) == 0,
          "bytes before the failure");
}

void test_long_strings_cross_buffers() {
    IntentAnchor a;
    // A quote every 97 characters gives escapes throughout a description longer than a buffer.
    for (int i = 0; i < 30000; ++i) a.description += static_cast<char>(i % 97 == 0 ? '"' : 'a' + i % 26);
    a.tags = std::string(20000, '\x1f');
    const std::string text = write({a});
    check(text.find("\\u001f\\u001f") != std::string::npos, "control bytes escaped");
    // Reading in 777-byte pieces makes the long strings and their escapes cross many buffer
    // boundaries.
    MemorySource source(text, 777);
    Result<std::vector<IntentAnchor>> r = deserialize_anchors(source);
    check(r.ok() && r.value()[0].description == a.description && r.value()[0].tags == a.tags, "long strings");
}

// Every kind of reader failure is reachable and reports its own text.
void test_error_kinds() {
    struct Case {
        ReadError kind;
        std::string input;
    } cases[] = {
        {ReadError::EofInList, "["},
        {ReadError::EofInObject, "[{\"id\":1"},
        {ReadError::EofInString, "[\"ab"},
        {ReadError::EofInValue, ""},
        {ReadError::ExpectedColon, "[{\"id\" 1"},
        {ReadError::ExpectedCommaOrBracket, "[{\"x\":[1 2]}]"},
        {ReadError::ExpectedCommaOrBrace, "[{\"id\":1 \"x\""},
        {ReadError::ExpectedIdent, "[nil]"},
        {ReadError::ExpectedValue, "[{\"x\":x}]"},
        {ReadError::InvalidEscape, "[{\"x\":\"\\q\"}]"},
        {ReadError::InvalidNumber, "[{\"x\":01}]"},
        {ReadError::NumberOutOfRange, "[{\"x\":1e400}]"},
        {ReadError::InvalidUnicode, "[{\"x\":\"\xc0\x80\"}]"},
        {ReadError::ControlCharacter, "[{\"x\":\"\x01\"}]"},
        {ReadError::KeyMustBeString, "[{1:2}]"},
        {ReadError::LoneSurrogate, "[{\"x\":\"\\udfff\"}]"},
        {ReadError::UnfinishedSurrogate, "[{\"x\":\"\\ud800z\"}]"},
        {ReadError::TrailingComma, "[{\"x\":[1,]}]"},
        {ReadError::TrailingCharacters, "[]]"},
        {ReadError::RecursionLimit, "[{\"x\":" + std::string(200, '[')},
        {ReadError::InvalidType, "{}"},
        {ReadError::InvalidValue, "[{\"id\":18446744073709551615}]"},
        {ReadError::InvalidLength, "[[1]]"},
        {ReadError::MissingField, "[{}]"},
        {ReadError::DuplicateField, "[{\"id\":1,\"id\":1}]"},
    };
    // Marks each error kind that has a case, so a newly added kind without a case fails the loop
    // below.
    bool covered[kReadErrorCount] = {};
    for (const Case& c : cases) {
        covered[static_cast<size_t>(c.kind)] = true;
        MemorySource source(c.input);
        Result<std::vector<IntentAnchor>> r = deserialize_anchors(source);
        const std::string_view text = kReadErrorTexts[static_cast<size_t>(c.kind)].text;
        // Only the text before the first "{}" placeholder is fixed; the details after it vary.
        const std::string_view fixed = text.substr(0, text.find("{}"));
        // Every reader error must also carry a position, " at line ...".
        check(!r.ok() && r.error().message().starts_with(fixed) &&
                  r.error().message().find(" at line ") != std::string::npos,
              std::string("error kind ") + std::string(text) + ": " + (r ? "ok" : r.error().message()));
    }
    for (size_t k = 0; k < kReadErrorCount; ++k) check(covered[k], "a case for error kind " + std::to_string(k));
    // The details fill the placeholders in order.
    check(read_error_message(ReadError::InvalidType, "map", "a sequence") == "invalid type: map, expected a sequence",
          "details fill the holes in order");
}

}  // namespace

int main(int argc, char** argv) {
    // With --all-floats only the exhaustive test runs; the sampled tests are skipped.
    if (argc > 1 && std::string_view(argv[1]) == "--all-floats") {
        test_all_floats();
        return tovi::testing::finish("index_file_test");
    }
    const std::vector<uint32_t> patterns = sample_patterns();
    test_shortest_digits(patterns);
    test_float_text(patterns);
    test_float_round_trip(patterns);
    test_chunking();
    test_read_failures();
    test_write_failure();
    test_long_strings_cross_buffers();
    test_parallel_writer(true);
    test_parallel_writer(false);
    test_error_kinds();
    std::printf("index_file_test: %zu float patterns\n", patterns.size());
    return tovi::testing::finish("index_file_test");
}
