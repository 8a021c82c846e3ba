// Seeds for the keyed hashes of the stores, and the hash itself.
#pragma once

#include <cstdint>

namespace tovi {

// A fresh random 64-bit value from the operating system.
uint64_t random_seed();

// A 64-bit id mixed under two secret seeds. The splitmix64 finaliser is a
// bijection with full avalanche; keying its input and output with secret
// values hides where an id lands, so callers who choose the ids cannot steer
// them into one probe chain.
inline uint64_t keyed_hash(int64_t id, uint64_t seed0, uint64_t seed1) {
    uint64_t x = static_cast<uint64_t>(id) ^ seed0;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x + seed1;
}

}  // namespace tovi
