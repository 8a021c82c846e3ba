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

// The process-wide wait state: the record of waiting threads (FlagWaits)
// and the wake-up generation, both under `mutex`. Wakeups are never lost: a
// waiter reads the generation under the mutex before it looks at the flag,
// and a release changes the flag before it bumps the generation under the
// same mutex, so a release the waiter did not see always shows as a new
// generation. The mutex is never held while taking the interpreter lock.
// Built once and never destroyed: threads may still wait at exit.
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

// The threads waiting for a flag, under the wait mutex: used to find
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
    // (after fork() it may count threads that are gone). Under the wait
    // mutex and the flag's lock.
    static uint32_t waiting_for(AccessFlag& flag) {
        uint32_t count = 0;
        for (const Record& record : records()) count += record.flag == &flag ? 1 : 0;
        flag.waiters_ = count;
        return count;
    }

    // Under the flag's lock.
    static bool compatible(Access access, const AccessFlag& flag) {
        return access == Access::Shared ? flag.count_ >= 0 : flag.count_ == 0;
    }

    // What deadlock detection reads of another flag, under its lock.
    struct View {
        std::vector<ThreadId> holders;
        int64_t count = 0;
    };
    static View view(const AccessFlag& flag) {
        View v;
        flag.lock_.lock();
        try {
            flag.for_each_holder([&](ThreadId holder) { v.holders.push_back(holder); });
        } catch (...) {
            flag.lock_.unlock();
            throw;
        }
        v.count = flag.count_;
        flag.lock_.unlock();
        return v;
    }

    // True when `me` waiting for a flag whose holders are `holders` (none
    // when the flag is compatible) would never end: some thread it waits
    // for waits, directly or through others, for `me`. A thread that has
    // not waited yet also lets the threads already waiting go first. Under
    // the wait mutex, without any flag's lock. The threads on a chain are
    // waiting, so their holds stay as read.
    static bool would_deadlock(const AccessFlag& flag, const std::vector<ThreadId>& holders, ThreadId me,
                               bool waited) {
        std::vector<ThreadId> pending, seen;
        const auto push = [&](ThreadId thread) {
            if (thread_alive(thread)) pending.push_back(thread);
        };
        for (ThreadId holder : holders) push(holder);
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
                if (!same_thread(record.thread, thread)) continue;
                // A waiter that may now take its flag is not stuck; one that
                // holds it fails as re-entrant rather than waiting.
                const View other = view(*record.flag);
                const bool free = record.access == Access::Shared ? other.count >= 0 : other.count == 0;
                if (free || std::any_of(other.holders.begin(), other.holders.end(), same)) continue;
                for (ThreadId holder : other.holders) push(holder);
            }
        }
        return false;
    }

    // Waits, with the interpreter lock released, until the wake-up
    // generation moves on from `seen` or the poll interval ends; then runs
    // pending signal handlers. The caller registered the wait (record and
    // hint) together with the check that found the flag taken. False with
    // the handlers' exception set when one raised.
    static bool wait(AccessFlag& flag, ThreadId me, uint64_t seen) {
        Wakeup& w = wakeup();
        PyThreadState* thread_state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.changed.wait_for(lock, kPollInterval, [&] { return w.generation != seen; });
            std::vector<Record>& waiting = records();
            const auto mine = std::find_if(waiting.begin(), waiting.end(),
                                           [&](const Record& record) { return same_thread(record.thread, me); });
            if (mine != waiting.end()) waiting.erase(mine);
            flag.lock_.lock();
            if (flag.waiters_ > 0) --flag.waiters_;
            flag.lock_.unlock();
        }
        PyEval_RestoreThread(thread_state);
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
    Wakeup& w = wakeup();
    bool waited = false;
    // What one look at the flag decided.
    enum class Step { Taken, Borrowed, CheckDeadlock, Wait };
    for (;;) {
        std::unique_lock<std::mutex> waits(w.mutex);
        const uint64_t seen = w.generation;
        std::vector<ThreadId> holders;
        // Once the interpreter shuts down no other thread runs again: holds
        // and waits of other threads are never given back.
        const bool finalizing = interpreter_finalizing();
        // Under the flag's lock; only the decision leaves it. With
        // `register_wait` a taken flag records this thread's wait at once,
        // so that no release can slip between the look and the record.
        const auto look = [&](bool register_wait) -> Step {
            std::lock_guard<SpinLock> guard(lock_);
            forget_gone_holders();
            if (find(me) != nullptr) {
                // Re-entrant: shared holds combine, anything else would wait
                // for this very thread.
                if (access == Access::Shared && count_ > 0) {
                    add_hold(me);
                    return Step::Taken;
                }
                return Step::Borrowed;
            }
            if (FlagWaits::compatible(access, *this) && (waited || finalizing || FlagWaits::waiting_for(*this) == 0)) {
                if (access == Access::Exclusive) {
                    count_ = -1;
                    holders_[0] = Holder{me, 1};
                } else {
                    add_hold(me);
                }
                return Step::Taken;
            }
            if (finalizing) return Step::Borrowed;
            if (!register_wait) {
                if (!FlagWaits::compatible(access, *this)) for_each_holder([&](ThreadId t) { holders.push_back(t); });
                return Step::CheckDeadlock;
            }
            FlagWaits::records().push_back(FlagWaits::Record{me, this, access});
            ++waiters_;
            return Step::Wait;
        };
        Step step = look(false);
        if (step == Step::CheckDeadlock) {
            if (FlagWaits::would_deadlock(*this, holders, me, waited)) {
                step = Step::Borrowed;
            } else {
                step = look(true);  // the flag may have changed since: look again, and record the wait
            }
        }
        if (step == Step::Taken) return true;
        if (step == Step::Borrowed) break;
        waits.unlock();
        if (!FlagWaits::wait(*this, me, seen)) {
            wake_waiters();  // those behind this thread need not wait for it
            return false;
        }
        waited = true;
    }
    if (waited) wake_waiters();
    return raise_borrowed(access);
}

bool AccessFlag::release_shared() {
    Holder* holder = find(ThreadId::current());
    if (holder == nullptr) return false;  // forgotten: cannot happen to a live thread
    if (--holder->holds == 0) *holder = Holder{};
    return --count_ == 0 && waiters_ != 0;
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
