// The access flag of every instance: shared or exclusive holds, with the
// threads that hold them.
//
// The flag guards its own data with a spin lock of its own (held for a few
// instructions, never across a wait or the interpreter lock), and the
// threads waiting for any flag are recorded under one process-wide mutex, so
// the flag stays consistent whether or not its callers hold the interpreter
// lock: calls run their core work without it. Taking and giving back a hold
// still happen with the interpreter lock held, since failing sets a Python
// error and waiting runs signal handlers.
//
// A call that conflicts with holds of other threads waits for them (with the
// interpreter lock released); a call that conflicts with a hold of its own
// thread is re-entrant and fails with the borrow error, as it would
// otherwise wait for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "boundary/python.h"

namespace tovi::py {

enum class Access { Shared, Exclusive };

// Counts the fork() calls this process descends from: a thread is named by
// its thread pointer and the generation it was seen in, since a thread
// started after fork() may be given the thread pointer of a parent's thread
// that did not survive it.
extern uint32_t fork_generation;

// A thread: its thread pointer (unique among live threads, read in one
// instruction) and the fork generation.
struct ThreadId {
    const void* pointer = nullptr;  // nullptr: nobody
    uint32_t generation = 0;

    static ThreadId current() { return ThreadId{__builtin_thread_pointer(), fork_generation}; }
};

// A lock for a few instructions: uncontended it costs one atomic exchange,
// which keeps calls on small objects as cheap as with plain data.
class SpinLock {
public:
    void lock() {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            while (busy_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
        }
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> busy_{false};
};

class AccessFlag {
public:
    AccessFlag() = default;
    ~AccessFlag() { delete more_; }
    AccessFlag(const AccessFlag&) = delete;
    AccessFlag& operator=(const AccessFlag&) = delete;

    // Takes a hold for the calling thread, waiting for other threads if
    // needed; false with the Python error set (a borrow error, or the
    // exception of a signal handler run while waiting).
    bool acquire(Access access) {
        const ThreadId me = ThreadId::current();
        lock_.lock();
        if (count_ == 0 && waiters_ == 0) {
            count_ = access == Access::Shared ? 1 : -1;
            holders_[0] = Holder{me, 1};
            lock_.unlock();
            return true;
        }
        lock_.unlock();
        return acquire_contended(access);
    }

    // Gives back one hold of the calling thread taken by acquire(). A single
    // hold in the first entry is the caller's own. Waiters are woken once
    // the flag's own lock is let go.
    void release() {
        lock_.lock();
        bool wake = false;
        if (count_ == -1 || (count_ == 1 && holders_[0].holds == 1)) {
            count_ = 0;
            holders_[0] = Holder{};
            wake = waiters_ != 0;
        } else {
            wake = release_shared();
        }
        lock_.unlock();
        if (wake) wake_waiters();
    }

    // 0 free, n > 0 shared holds in all, -1 one exclusive hold.
    int64_t count() const {
        lock_.lock();
        const int64_t count = count_;
        lock_.unlock();
        return count;
    }

private:
    struct Holder {
        ThreadId thread;  // thread.pointer == nullptr: a free entry
        uint64_t holds = 0;
    };
    friend class FlagWaits;

    bool acquire_contended(Access access);
    bool acquire_or_wait(Access access);
    bool release_shared();  // true when waiters are to be woken
    static void wake_waiters();

    Holder* find(ThreadId thread);
    void add_hold(ThreadId thread);
    void forget_gone_holders();
    template <class Visit>
    void for_each_holder(Visit&& visit) const;

    // Guards everything below. Lock order: the process-wide wait mutex,
    // then one flag's lock; two flags' locks are never held at once.
    mutable SpinLock lock_;
    int64_t count_ = 0;
    uint32_t waiters_ = 0;  // threads waiting for this flag (a hint: the wait registry decides)
    // The holding threads: two entries inline, more only while several
    // threads share the flag at once.
    Holder holders_[2];
    std::vector<Holder>* more_ = nullptr;
};

// Called once per process: keeps the waiting machinery sound across fork().
void install_fork_handlers();

}  // namespace tovi::py
