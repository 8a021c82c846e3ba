// Worker threads parked on a condition variable, woken per run.
#include "graph/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <new>

namespace tovi::graph {

size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
}

WorkerPool::WorkerPool(size_t threads) {
    for (size_t i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { worker_loop(); });
        } catch (...) {
            break;  // fewer threads than asked for: the pool still works
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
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

void WorkerPool::worker_loop() {
    uint64_t seen = 0;
    for (;;) {
        // Spin briefly first: steps come in quick succession and a futex
        // wake-up costs more than a short wait.
        for (int i = 0; i < 2000 && generation_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        if (stopping_) return;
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
    if (workers_.empty() || tasks == 1) {
        next_.store(0, std::memory_order_relaxed);
        drain(&task, tasks);
    } else {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A worker that woke late for the previous run may still be
            // leaving it; wait so it cannot take a task of this one with
            // that run's counter.
            idle_.wait(lock, [&] { return busy_ == 0; });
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
    if (failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace tovi::graph
