// The real-time clock read once per call that stamps anchors.
#include "support/wall_clock.h"

#include <time.h>

namespace tovi {

double wall_clock_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole nanoseconds first, then one division: the conversion Python uses.
    const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace tovi
