// Running a call's core work without the interpreter lock.
//
// A call converts its arguments with the lock held, lets go of it for the
// core work, and takes it back before it builds its result or raises: no
// Python object is touched in between. The receiver's access flag stays
// held throughout, so the object cannot change under the work.
//
// While the lock is let go, long core loops ask stop_requested() (through
// the thread's StopCheck, or a StepGate): on the main thread it takes the
// lock for a moment every few milliseconds to run pending signal handlers,
// so Ctrl-C ends the call with KeyboardInterrupt. Other threads never run
// signal handlers, so they never take the lock early.
#pragma once

#include <chrono>
#include <cstddef>

#include "boundary/python.h"
#include "support/cancellation.h"

namespace tovi::py {

// Work that reads or writes fewer bytes than this keeps the lock. Letting it
// go and taking it back costs well under a microsecond alone, about 2% of
// the smallest search that lets it go (1 MiB of rows: some 30 us); but when
// another thread runs Python meanwhile, taking it back may wait up to the
// interpreter's switch interval (5 ms), which only work of this size and
// more can stand. bench/bench_stalls.py measures both sides.
inline constexpr size_t kReleaseBytes = size_t{1} << 20;

// Whether work over `bytes` bytes is worth letting the lock go for.
inline bool worth_releasing(double bytes) { return bytes >= static_cast<double>(kReleaseBytes); }

class Released {
public:
    // Lets go of the lock now when `release`; otherwise keeps it until
    // let_go().
    explicit Released(bool release);
    // Takes the lock back if the work ended by an exception.
    ~Released() noexcept(false);
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

    // Lets go of the lock (a call that turned out long). Idempotent.
    void let_go();
    bool let_go_already() const { return state_ != nullptr; }

    // Takes the lock back. False, with the Python error set, when a signal
    // handler raised while the lock was let go: the work stopped or its
    // result is to be dropped.
    [[nodiscard]] bool restore();
    // The same, and then runs signal handlers that became due after the last
    // look: for calls whose result may be dropped (reads), so that Ctrl-C
    // during work without in-loop checks still ends the call.
    [[nodiscard]] bool restore_for_read();

    // With the lock let go: whether to stop because a signal handler raised.
    // Keeps its own pace; cheap between looks.
    bool stop_requested();
    StopCheck stop_check() { return StopCheck{&Released::requested, this}; }

    // How often the main thread looks for signals while the lock is let go.
    static constexpr std::chrono::milliseconds kSignalInterval{5};

private:
    static bool requested(void* context) { return static_cast<Released*>(context)->stop_requested(); }
    void take_back();

    PyThreadState* state_ = nullptr;  // the thread's state while let go
    bool main_thread_ = false;
    bool raised_ = false;
    std::chrono::steady_clock::time_point next_look_{};
    StopCheck outer_check_{};  // the thread's check before this one
};

}  // namespace tovi::py
