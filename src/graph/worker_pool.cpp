// Worker threads parked on a condition variable, woken per run, leaving when
// idle for a while and started again by the next run.
#include "graph/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>

#include "support/allocation_failure.h"

namespace tovi::graph {

size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
}

namespace {

// 0 until set: the CPUs available.
std::atomic<uint64_t> chosen_thread_count{0};

}  // namespace

uint64_t thread_count() {
    const uint64_t chosen = chosen_thread_count.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen : available_cpus();
}

void set_thread_count(uint64_t count) { chosen_thread_count.store(count, std::memory_order_relaxed); }

WorkerPool::WorkerPool(size_t threads, std::chrono::milliseconds idle_exit) : WorkerPool(threads, idle_exit, false) {}

WorkerPool::WorkerPool(size_t threads, std::chrono::milliseconds idle_exit, bool follows_thread_count)
    : idle_exit_(idle_exit), follows_thread_count_(follows_thread_count), slots_(threads > 1 ? threads - 1 : 0) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (Slot& slot : slots_) {
        if (slot.thread.joinable()) slot.thread.join();
    }
}

WorkerPool& WorkerPool::shared() {
    // A child of fork() inherits the parent's pool object but none of its
    // threads; its mutexes may even be frozen mid-use. The child therefore
    // abandons that object (never touching or freeing it) and builds its own.
    // Searches run without the interpreter lock, so two threads may get here
    // at once: the first pool published for this process wins, and a loser
    // frees its own (it never started a thread).
    struct Owned {
        WorkerPool pool;
        pid_t owner;
    };
    static std::atomic<Owned*> current{nullptr};
    const pid_t self = getpid();
    Owned* seen = current.load(std::memory_order_acquire);
    while (seen == nullptr || seen->owner != self) {
        // Lives until the process ends.
        auto* fresh = new Owned{WorkerPool(kMaxSharedThreads, kDefaultIdleExit, true), self};
        if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return fresh->pool;
        }
        delete fresh;  // `seen` now holds the winner, normally this process's
    }
    return seen->pool;
}

size_t WorkerPool::threads() const {
    const size_t size = slots_.size() + 1;
    if (!follows_thread_count_) return size;
    const uint64_t count = thread_count();
    return count < size ? static_cast<size_t>(count) : size;
}

size_t WorkerPool::running_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t running = 0;
    for (const Slot& slot : slots_) running += slot.running ? 1 : 0;
    return running;
}

void WorkerPool::start_idle_slots(size_t count) {
    const uint64_t now = generation_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        Slot& slot = slots_[i];
        if (slot.running) continue;
        // A worker that left marked its slot under the mutex, so by now it
        // only has to return from its function: this join is immediate.
        if (slot.thread.joinable()) slot.thread.join();
        try {
            slot.thread = std::thread([this, i, now] { worker_loop(i, now); });
            slot.running = true;
            alive_.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            return;  // no thread to be had now: the caller does the work
        }
    }
}

void WorkerPool::drain(const std::function<void(size_t)>* task, size_t tasks) {
    for (;;) {
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= tasks) return;
        try {
            (*task)(i);
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }
}

void WorkerPool::worker_loop(size_t slot, uint64_t seen) {
    // The first exception a thread throws allocates its exception state; a
    // task failing for want of memory must not be the one to do that. (The
    // call is declared pure: only a use of its value keeps it.)
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();
    for (;;) {
        // Spin briefly first: steps come in quick succession and a futex
        // wake-up costs more than a short wait.
        for (int i = 0; i < 2000 && generation_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const bool woken =
            wake_.wait_for(lock, idle_exit_, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        if (!woken || stopping_ || slot >= participants_) {
            // Idle for idle_exit_ (or the pool is going away, or the thread
            // count leaves this worker out of the runs now): leave. The next
            // run that wants the slot sees it free, joins this thread and
            // starts a new one; a run that began meanwhile would have woken us.
            slots_[slot].running = false;
            alive_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        seen = generation_.load(std::memory_order_relaxed);
        const std::function<void(size_t)>* task = task_;
        const size_t tasks = tasks_;
        ++busy_;
        lock.unlock();
        if (task != nullptr) drain(task, tasks);
        lock.lock();
        if (--busy_ == 0) idle_.notify_all();
    }
}

namespace {

// Holds a pool's run flag for the length of one run, if it was free.
class RunClaim {
public:
    explicit RunClaim(std::atomic<bool>& flag) : flag_(flag) {
        bool expected = false;
        held_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    }
    ~RunClaim() {
        if (held_) flag_.store(false, std::memory_order_release);
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool>& flag_;
    bool held_;
};

}  // namespace

void WorkerPool::run(size_t tasks, const std::function<void(size_t)>& task) {
    if (tasks == 0) return;
    const RunClaim claim(in_run_);
    const size_t threads = std::min(this->threads(), tasks);
    if (!claim.held() || threads < 2) {
        // Every task on the calling thread, with a counter of its own: the
        // pool's counter may belong to another caller's run.
        bool failed = false;
        for (size_t i = 0; i < tasks; ++i) {
            try {
                task(i);
            } catch (...) {
                failed = true;
            }
        }
        if (failed) throw AllocationFailure("the work of a worker thread");
        return;
    }
    failed_.store(false, std::memory_order_relaxed);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that woke late for the previous run may still be
        // leaving it; wait so it cannot take a task of this one with
        // that run's counter.
        idle_.wait(lock, [&] { return busy_ == 0; });
        participants_ = threads - 1;
        start_idle_slots(participants_);
        task_ = &task;
        tasks_ = tasks;
        next_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    drain(&task, tasks);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return busy_ == 0; });
        task_ = nullptr;
    }
    if (failed_.load(std::memory_order_relaxed)) throw AllocationFailure("the work of a worker thread");
}

}  // namespace tovi::graph
