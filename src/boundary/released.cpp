// Letting the interpreter lock go around core work, and looking for signals
// meanwhile.
#include "boundary/released.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace tovi::py {

namespace {

// Signal handlers run only on the interpreter's main thread, the one whose
// thread id is the process id (also in a child of fork(), where the forking
// thread is the only one). Asking another thread would take the lock for
// nothing.
bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

// A thread other than the main one that asks for the lock back once the
// interpreter finalises would be ended inside PyEval_RestoreThread, and its
// unwinding would give back the call's object and references without the
// lock while the main thread tears the interpreter down. It waits instead,
// as it would for ever anyway, until the process exits.
[[noreturn]] void park_for_good() {
    for (;;) pause();
}

}  // namespace

Released::Released(bool release) {
    if (release) let_go();
}

Released::~Released() noexcept(false) { take_back(); }

void Released::let_go() {
    if (state_ != nullptr) return;
    main_thread_ = on_main_thread();
    next_look_ = std::chrono::steady_clock::now() + kSignalInterval;
    outer_check_ = detail::current_stop_check;
    detail::current_stop_check = stop_check();
    state_ = PyEval_SaveThread();
}

void Released::take_back() {
    if (state_ == nullptr) return;
    PyThreadState* state = state_;
    // Cleared first: a daemon thread that the finalising interpreter stops
    // never returns from PyEval_RestoreThread, and its unwinding must not
    // take the lock back a second time.
    state_ = nullptr;
    detail::current_stop_check = outer_check_;
    if (!main_thread_ && interpreter_finalizing()) park_for_good();
    PyEval_RestoreThread(state);
}

bool Released::restore() {
    take_back();
    return !raised_;
}

bool Released::restore_for_read() {
    const bool looked = main_thread_;
    if (!restore()) return false;
    return !looked || PyErr_CheckSignals() == 0;
}

bool Released::stop_requested() {
    if (raised_) return true;
    if (!main_thread_ || state_ == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return false;
    PyEval_RestoreThread(state_);
    // The handler's exception stays set in the thread's state until the
    // call returns.
    raised_ = PyErr_CheckSignals() != 0;
    state_ = PyEval_SaveThread();
    next_look_ = std::chrono::steady_clock::now() + kSignalInterval;
    return raised_;
}

}  // namespace tovi::py
