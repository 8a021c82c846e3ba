// The wall clock as anchors record it: seconds since the epoch, as a double.
#pragma once

namespace tovi {

// The current time of the system's real-time clock, as time.time() reads it.
double wall_clock_seconds();

}  // namespace tovi
