// Checks shared by the C++ core tests. A failed check prints one line
// starting with "FAIL" and is counted; main() ends with
// `return tovi::testing::finish("name");`, which prints the summary and gives
// the exit code CTest reads.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace tovi::testing {

// One broken rule can fail thousands of generated cases; the first few say it all.
inline constexpr int kPrintedFailures = 30;

inline int& failure_count() {
    static int count = 0;
    return count;
}

// Counts a failure and prints its printf-formatted description.
[[gnu::format(printf, 1, 2)]] inline void fail(const char* format, ...) {
    if (++failure_count() > kPrintedFailures) return;
    std::fputs("FAIL ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
}

inline int printable(std::string_view text) { return static_cast<int>(text.size()); }

inline bool check(bool ok, std::string_view what) {
    if (!ok) fail("%.*s", printable(what), what.data());
    return ok;
}

// Texts compared whole; a failure shows both.
inline bool check_equal(std::string_view actual, std::string_view expected, std::string_view what) {
    const bool ok = actual == expected;
    if (!ok) {
        fail("%.*s\n  expected: [%.*s]\n  actual:   [%.*s]", printable(what), what.data(), printable(expected),
             expected.data(), printable(actual), actual.data());
    }
    return ok;
}

// The summary line and main()'s exit code.
inline int finish(const char* test_name) {
    const int failures = failure_count();
    if (failures == 0) {
        std::printf("%s: all passed\n", test_name);
    } else {
        std::printf("%s: %d failed check%s\n", test_name, failures, failures == 1 ? "" : "s");
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

}  // namespace tovi::testing
