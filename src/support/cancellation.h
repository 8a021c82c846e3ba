// Stopping long core work on request, without the core knowing who asks.
//
// The caller of a long operation (the Python boundary, while it runs the
// core without the interpreter lock) installs a check for its thread; the
// core's long loops ask it between pieces of work (every read or write of a
// file piece, and every wait for a FIFO's other end) and stop with
// stopped_error() when it says so. Without a check nothing ever stops.
#pragma once

#include "support/error.h"

namespace tovi {

struct StopCheck {
    // True when the work is to stop. Called often: it keeps its own pace.
    bool (*requested)(void* context) = nullptr;
    void* context = nullptr;
};

namespace detail {
inline thread_local StopCheck current_stop_check{};
}  // namespace detail

// Installs `check` for the calling thread while this object lives.
class StopScope {
public:
    explicit StopScope(StopCheck check) : previous_(detail::current_stop_check) {
        detail::current_stop_check = check;
    }
    ~StopScope() { detail::current_stop_check = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopCheck previous_;
};

// Asks the calling thread's check; false without one.
inline bool stop_requested() {
    const StopCheck& check = detail::current_stop_check;
    return check.requested != nullptr && check.requested(check.context);
}

// The failure of work stopped on request. The party that asked for the stop
// reports it its own way; this text only shows should it not.
inline Error stopped_error() { return Error("the operation was interrupted"); }

}  // namespace tovi
