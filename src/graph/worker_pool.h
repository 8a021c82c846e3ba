// WorkerPool: the process-wide threads that run propagation steps.
//
// run(n, task) calls task(0) .. task(n - 1), spread over the workers and the
// calling thread, and returns when all have finished. Tasks pick their own
// numbers from a shared counter, so which thread runs which task varies;
// callers make results independent of that.
//
// Workers start on the first run and leave after a short idle time, so a
// process that is not propagating holds no extra threads (and may fork
// without a warning from the interpreter); the next run starts them again.
// The process-wide pool is sized from the CPUs the process may run on and
// rebuilt in a child process after fork (the parent's threads do not exist
// there).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovi::graph {

class WorkerPool {
public:
    // Long enough to keep the workers across the steps of a call and across
    // calls made in a loop; a restart costs about a thread creation each.
    static constexpr std::chrono::milliseconds kDefaultIdleExit{200};

    // `threads` counts the calling thread: a pool of 1 has no workers.
    explicit WorkerPool(size_t threads, std::chrono::milliseconds idle_exit = kDefaultIdleExit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool, (re)built on first use in each process.
    static WorkerPool& shared();

    size_t threads() const { return slots_.size() + 1; }

    // Workers running now (they leave when idle); for tests and diagnostics.
    size_t running_workers();

    // Runs every task once. Tasks must not throw; one that fails to allocate
    // is reported as std::bad_alloc here, after all tasks have ended. If a
    // worker cannot be started, the others and the caller do its share.
    void run(size_t tasks, const std::function<void(size_t)>& task);

private:
    struct Slot {
        std::thread thread;
        bool running = false;  // guarded by mutex_
    };

    void worker_loop(size_t slot, uint64_t seen);
    void drain(const std::function<void(size_t)>* task, size_t tasks);
    void start_idle_slots();  // with mutex_ held

    const std::chrono::milliseconds idle_exit_;
    std::mutex run_mutex_;  // one run at a time

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::atomic<uint64_t> generation_{0};
    const std::function<void(size_t)>* task_ = nullptr;  // guarded by mutex_
    size_t tasks_ = 0;                                    // guarded by mutex_
    size_t busy_ = 0;                                     // workers inside a run, guarded by mutex_
    bool stopping_ = false;                               // guarded by mutex_
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};

    std::vector<Slot> slots_;  // one per worker; the vector itself never changes size
};

// The number of CPUs this process may run on (at least 1).
size_t available_cpus();

}  // namespace tovi::graph
