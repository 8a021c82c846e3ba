// The contended side of the access flag: waiting for other threads, waking
// the waiters, finding re-entrant and deadlocking calls, and keeping all of
// it sound across fork() and interpreter shutdown.
#include "boundary/access_flag.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace tovi::py {

uint32_t fork_generation = 0;

namespace {

// After fork() only the forking thread lives on in the child: a thread seen
// in an earlier generation is gone unless it is that one. Written only by
// the child's fork handler, while it is alone.
const void* fork_survivor = nullptr;

bool thread_alive(ThreadId thread) {
    return thread.generation == fork_generation || thread.pointer == fork_survivor;
}

// Live threads with the same thread pointer are the same thread.
bool same_thread(ThreadId a, ThreadId b) { return a.pointer == b.pointer && thread_alive(a) && thread_alive(b); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Wakes the waiters without lost wakeups: a waiter reads the generation while
// it still holds the interpreter lock, and every release bumps it under that
// same lock, so a release after the waiter let go of the lock always shows
// as a new generation. The mutex is never held while taking the interpreter
// lock. Built once and never destroyed: threads may still wait at exit.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t generation = 0;  // guarded by mutex
};

Wakeup& wakeup() {
    static Wakeup* instance = new Wakeup;
    return *instance;
}

// A waiter wakes this often to run signal handlers (Ctrl-C raises
// KeyboardInterrupt on the main thread) and to notice interpreter shutdown.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool raise_borrowed(Access access) {
    PyErr_SetString(PyExc_RuntimeError, access == Access::Shared ? "Already mutably borrowed" : "Already borrowed");
    return false;
}

}  // namespace

template <class Visit>
void AccessFlag::for_each_holder(Visit&& visit) const {
    for (const Holder& holder : holders_) {
        if (holder.thread.pointer != nullptr) visit(holder.thread);
    }
    if (more_ != nullptr) {
        for (const Holder& holder : *more_) {
            if (holder.thread.pointer != nullptr) visit(holder.thread);
        }
    }
}

// The threads waiting for a flag, read under the interpreter lock to find
// deadlocks and to tell waiting threads apart from newcomers.
class FlagWaits {
public:
    struct Record {
        ThreadId thread;
        const AccessFlag* flag;
        Access access;
    };

    static std::vector<Record>& records() {
        static auto* instance = new std::vector<Record>;
        return *instance;
    }

    // Threads now waiting for `flag`; brings the flag's hint up to date
    // (after fork() it may count threads that are gone).
    static uint32_t waiting_for(AccessFlag& flag) {
        uint32_t count = 0;
        for (const Record& record : records()) count += record.flag == &flag ? 1 : 0;
        flag.waiters_ = count;
        return count;
    }

    static bool compatible(Access access, const AccessFlag& flag) {
        return access == Access::Shared ? flag.count_ >= 0 : flag.count_ == 0;
    }

    static bool holds(const AccessFlag& flag, ThreadId thread) {
        bool found = false;
        flag.for_each_holder([&](ThreadId holder) { found |= same_thread(holder, thread); });
        return found;
    }

    // True when `me` waiting for `flag` would never end: some thread it waits
    // for waits, directly or through others, for `me`. A thread that has not
    // waited yet also lets the threads already waiting go first.
    static bool would_deadlock(const AccessFlag& flag, Access access, ThreadId me, bool waited) {
        std::vector<ThreadId> pending, seen;
        const auto push = [&](ThreadId thread) {
            if (thread_alive(thread)) pending.push_back(thread);
        };
        if (!compatible(access, flag)) flag.for_each_holder(push);
        if (!waited) {
            for (const Record& record : records()) {
                if (record.flag == &flag) push(record.thread);
            }
        }
        while (!pending.empty()) {
            const ThreadId thread = pending.back();
            pending.pop_back();
            if (same_thread(thread, me)) return true;
            const auto same = [&](ThreadId other) { return same_thread(other, thread); };
            if (std::any_of(seen.begin(), seen.end(), same)) continue;
            seen.push_back(thread);
            for (const Record& record : records()) {
                // A waiter that may now take its flag is not stuck; one that
                // holds it fails as re-entrant rather than waiting.
                if (!same_thread(record.thread, thread) || compatible(record.access, *record.flag) ||
                    holds(*record.flag, thread)) {
                    continue;
                }
                record.flag->for_each_holder(push);
            }
        }
        return false;
    }

    // Waits, with the interpreter lock released, until some flag is released
    // or the poll interval ends; then runs pending signal handlers. False
    // with their exception set when one raised.
    static bool wait(AccessFlag& flag, Access access, ThreadId me) {
        std::vector<Record>& waiting = records();
        waiting.push_back(Record{me, &flag, access});
        ++flag.waiters_;
        Wakeup& w = wakeup();
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            seen = w.generation;
        }
        PyThreadState* thread_state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.changed.wait_for(lock, kPollInterval, [&] { return w.generation != seen; });
        }
        PyEval_RestoreThread(thread_state);
        if (flag.waiters_ > 0) --flag.waiters_;
        const auto mine = std::find_if(waiting.begin(), waiting.end(),
                                       [&](const Record& record) { return same_thread(record.thread, me); });
        if (mine != waiting.end()) waiting.erase(mine);
        return PyErr_CheckSignals() == 0;
    }

    static void reset_after_fork() {
        // The waiters were threads of the parent; the mutex and condition
        // variable may hold their state, so both start afresh.
        Wakeup& w = wakeup();
        new (&w.mutex) std::mutex;
        new (&w.changed) std::condition_variable;
        records().clear();
        fork_survivor = __builtin_thread_pointer();
        ++fork_generation;
    }
};

AccessFlag::Holder* AccessFlag::find(ThreadId thread) {
    const auto matches = [&](const Holder& holder) {
        return thread.pointer == nullptr ? holder.thread.pointer == nullptr
                                         : same_thread(holder.thread, thread);
    };
    for (Holder& holder : holders_) {
        if (matches(holder)) return &holder;
    }
    if (more_ != nullptr) {
        for (Holder& holder : *more_) {
            if (matches(holder)) return &holder;
        }
    }
    return nullptr;
}

// One more shared hold for `thread`.
void AccessFlag::add_hold(ThreadId thread) {
    Holder* entry = find(thread);
    if (entry == nullptr) entry = find(ThreadId{});
    if (entry == nullptr) {
        if (more_ == nullptr) more_ = new std::vector<Holder>;
        more_->push_back(Holder{});
        entry = &more_->back();
    }
    if (entry->holds == 0) entry->thread = thread;
    ++entry->holds;
    ++count_;
}

// After fork(), holds of threads that did not survive are dropped: their
// calls will never return to give them back.
void AccessFlag::forget_gone_holders() {
    if (fork_generation == 0) return;
    const auto forget = [&](Holder& holder) {
        if (holder.thread.pointer == nullptr || thread_alive(holder.thread)) return;
        count_ = count_ < 0 ? 0 : count_ - static_cast<int64_t>(holder.holds);
        holder = Holder{};
    };
    for (Holder& holder : holders_) forget(holder);
    if (more_ != nullptr) {
        for (Holder& holder : *more_) forget(holder);
    }
}

bool AccessFlag::acquire_contended(Access access) {
    try {
        return acquire_or_wait(access);
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError,
                        "cannot allocate memory for the record of threads holding or waiting for an object");
        return false;
    }
}

bool AccessFlag::acquire_or_wait(Access access) {
    const ThreadId me = ThreadId::current();
    bool waited = false;
    for (;;) {
        forget_gone_holders();
        if (find(me) != nullptr) {
            // Re-entrant: shared holds combine, anything else would wait for
            // this very thread.
            if (access == Access::Shared && count_ > 0) {
                add_hold(me);
                return true;
            }
            break;
        }
        // Once the interpreter shuts down no other thread runs again: holds
        // and waits of other threads are never given back.
        const bool finalizing = interpreter_finalizing();
        if (FlagWaits::compatible(access, *this) && (waited || finalizing || FlagWaits::waiting_for(*this) == 0)) {
            if (access == Access::Exclusive) {
                count_ = -1;
                holders_[0] = Holder{me, 1};
            } else {
                add_hold(me);
            }
            return true;
        }
        if (finalizing || FlagWaits::would_deadlock(*this, access, me, waited)) break;
        if (!FlagWaits::wait(*this, access, me)) {
            if (waiters_ != 0) wake_waiters();  // those behind this thread need not wait for it
            return false;
        }
        waited = true;
    }
    if (waited && waiters_ != 0) wake_waiters();
    return raise_borrowed(access);
}

void AccessFlag::release_shared() {
    Holder* holder = find(ThreadId::current());
    if (holder == nullptr) return;  // forgotten: cannot happen to a live thread
    if (--holder->holds == 0) *holder = Holder{};
    if (--count_ == 0 && waiters_ != 0) wake_waiters();
}

void AccessFlag::wake_waiters() {
    Wakeup& w = wakeup();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        ++w.generation;
    }
    w.changed.notify_all();
}

void install_fork_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    wakeup();
    FlagWaits::records();
    // The mutex is held across fork() so that no other thread owns it at
    // that moment; the child then rebuilds it anyway, with the rest.
    pthread_atfork([] { wakeup().mutex.lock(); }, [] { wakeup().mutex.unlock(); },
                   [] { FlagWaits::reset_after_fork(); });
}

}  // namespace tovi::py
