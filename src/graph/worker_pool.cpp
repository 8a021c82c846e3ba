// Worker threads parked on a condition variable, woken per run, leaving when
// idle for a while and started again by the next run.
#include "graph/worker_pool.h"

#include <sched.h>
#include <unistd.h>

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

WorkerPool::WorkerPool(size_t threads, std::chrono::milliseconds idle_exit)
    : idle_exit_(idle_exit), slots_(threads > 1 ? threads - 1 : 0) {}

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
    // Callers hold the interpreter lock, so no two threads race here.
    static WorkerPool* pool = nullptr;
    static pid_t owner = 0;
    const pid_t self = getpid();
    if (pool == nullptr || owner != self) {
        const size_t cpus = available_cpus();
        pool = new WorkerPool(cpus < 64 ? cpus : 64);  // lives until the process ends
        owner = self;
    }
    return *pool;
}

size_t WorkerPool::running_workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t running = 0;
    for (const Slot& slot : slots_) running += slot.running ? 1 : 0;
    return running;
}

void WorkerPool::start_idle_slots() {
    const uint64_t now = generation_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.running) continue;
        // A worker that left marked its slot under the mutex, so by now it
        // only has to return from its function: this join is immediate.
        if (slot.thread.joinable()) slot.thread.join();
        try {
            slot.thread = std::thread([this, i, now] { worker_loop(i, now); });
            slot.running = true;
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
        if (!woken || stopping_) {
            // Idle for idle_exit_ (or the pool is going away): leave. The
            // next run sees the slot free, joins this thread and starts a
            // new one; a run that began meanwhile would have woken us.
            slots_[slot].running = false;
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

void WorkerPool::run(size_t tasks, const std::function<void(size_t)>& task) {
    if (tasks == 0) return;
    std::lock_guard<std::mutex> serial(run_mutex_);
    failed_.store(false, std::memory_order_relaxed);
    if (slots_.empty() || tasks == 1) {
        next_.store(0, std::memory_order_relaxed);
        drain(&task, tasks);
    } else {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A worker that woke late for the previous run may still be
            // leaving it; wait so it cannot take a task of this one with
            // that run's counter.
            idle_.wait(lock, [&] { return busy_ == 0; });
            start_idle_slots();
            task_ = &task;
            tasks_ = tasks;
            next_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        drain(&task, tasks);
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return busy_ == 0; });
        task_ = nullptr;
    }
    if (failed_.load(std::memory_order_relaxed)) throw AllocationFailure("the work of a worker thread");
}

}  // namespace tovi::graph
