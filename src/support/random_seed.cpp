// Random seeds from getrandom, with a fallback that still differs between
// calls and runs.
#include "support/random_seed.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace tovi {

uint64_t random_seed() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    // No entropy available yet (very early boot): a clock and an address
    // still differ between tables and runs.
    static std::atomic<uint64_t> counter{0};
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    value ^= reinterpret_cast<uintptr_t>(&value) + (++counter) * 0x9E3779B97F4A7C15ULL;
    return value;
}

}  // namespace tovi
