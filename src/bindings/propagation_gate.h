// The gate of the entries that propagate (propagate_activation,
// personalized_pagerank, associative recall).
#pragma once

#include <chrono>

#include "boundary/released.h"
#include "graph/propagation.h"

namespace tovi::bindings {

// The gate between propagation steps (and PageRank iterations). A propagation whose first step is
// already large runs without the interpreter lock from the start; any other
// lets it go once it has run for kHoldLimit, so a small one costs nothing
// more and a long one never keeps other threads waiting. Without the lock,
// the gate asks for a stop at the pace of py::Released: on the main thread,
// pending signal handlers run every few milliseconds.
struct PropagationGate {
    static constexpr std::chrono::microseconds kHoldLimit{500};
    py::Released& released;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    static bool proceed(void* context) {
        auto& self = *static_cast<PropagationGate*>(context);
        if (!self.released.let_go_already()) {
            if (std::chrono::steady_clock::now() - self.started < kHoldLimit) return true;
            self.released.let_go();
        }
        return !self.released.stop_requested();
    }
};

}  // namespace tovi::bindings
