// WorkerPool: the process-wide threads that run large searches, propagation
// steps and index writes.
//
// run(n, task) calls task(0) .. task(n - 1), spread over the workers and the
// calling thread, and returns when all have finished. Tasks pick their own
// numbers from a shared counter, so which thread runs which task varies;
// callers make results independent of that.
//
// The pool serves one run at a time. A run asked for while another holds the
// pool (a second calling thread, or a task asking for a run) does every task
// on its own calling thread: calls never wait for each other, never deadlock,
// and two of them use at most one thread more than the thread count.
//
// Workers start on the first run and leave after a short idle time, so a
// process that is not propagating holds no extra threads (and may fork
// without a warning from the interpreter); the next run starts them again.
// The process-wide pool uses as many threads as the thread count (by default
// the CPUs the process may run on, see set_thread_count) and is rebuilt in a
// child process after fork (the parent's threads do not exist there).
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

    // The most threads a run of the process-wide pool uses, whatever the
    // thread count: a larger count is kept as given but uses this many.
    static constexpr size_t kMaxSharedThreads = 256;

    // `threads` counts the calling thread: a pool of 1 has no workers.
    explicit WorkerPool(size_t threads, std::chrono::milliseconds idle_exit = kDefaultIdleExit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool, (re)built on first use in each process.
    static WorkerPool& shared();

    // Threads the next run uses at most, counting the caller: the pool's
    // size, or for the process-wide pool the thread count (up to its size).
    size_t threads() const;

    // Workers running now (they leave when idle); for tests and diagnostics.
    size_t running_workers();

    // Whether workers of an earlier run are still there (without a lock, so
    // only a hint): a run now wakes them rather than starting threads, which
    // makes small pieces of work worth handing out.
    bool warm() const { return alive_.load(std::memory_order_relaxed) != 0; }

    // Runs every task once, on at most threads() threads. Tasks must not
    // throw; one that fails to allocate is reported as std::bad_alloc here,
    // after all tasks have ended. If a worker cannot be started, the others
    // and the caller do its share; if the pool is busy with another run, the
    // caller does every task.
    void run(size_t tasks, const std::function<void(size_t)>& task);

private:
    struct Slot {
        std::thread thread;
        bool running = false;  // guarded by mutex_
    };

    WorkerPool(size_t threads, std::chrono::milliseconds idle_exit, bool follows_thread_count);
    void worker_loop(size_t slot, uint64_t seen);
    void drain(const std::function<void(size_t)>* task, size_t tasks);
    void start_idle_slots(size_t count);  // the first `count` slots, with mutex_ held

    const std::chrono::milliseconds idle_exit_;
    const bool follows_thread_count_;
    // Taken by the run that holds the pool; a flag rather than a mutex so a
    // run asked for from inside a task finds it taken instead of locking twice.
    std::atomic<bool> in_run_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::atomic<uint64_t> generation_{0};
    const std::function<void(size_t)>* task_ = nullptr;  // guarded by mutex_
    size_t tasks_ = 0;                                    // guarded by mutex_
    size_t busy_ = 0;                                     // workers inside a run, guarded by mutex_
    size_t participants_ = 0;                             // workers taking part in it, guarded by mutex_
    bool stopping_ = false;                               // guarded by mutex_
    std::atomic<size_t> alive_{0};                        // slots running, changed under mutex_
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};

    std::vector<Slot> slots_;  // one per worker; the vector itself never changes size
};

// The number of CPUs this process may run on (at least 1).
size_t available_cpus();

// The thread count: how many threads one call may use, the calling thread
// included. It bounds every run of the process-wide pool (searches,
// propagation, index writes). Until it is set it is available_cpus(), asked
// anew each time, so it follows a change of the process's CPU affinity.
uint64_t thread_count();
// `count` >= 1, kept as given (also above the CPU count); a child process
// after fork keeps its parent's.
void set_thread_count(uint64_t count);

}  // namespace tovi::graph
