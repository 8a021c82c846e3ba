// Seeds for the keyed hashes of the stores.
#pragma once

#include <cstdint>

namespace tovi {

// A fresh random 64-bit value from the operating system.
uint64_t random_seed();

}  // namespace tovi
