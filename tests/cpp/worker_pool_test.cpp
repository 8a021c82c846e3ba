// The worker pool's threads leave when idle and come back for the next run,
// every time with all workers taking part; runs asked for from several
// threads, or from inside a task, neither wait for each other nor deadlock;
// the process-wide pool uses as many threads as the thread count.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "check.h"
#include "graph/worker_pool.h"

namespace {

using namespace tovi::graph;
using namespace std::chrono_literals;

using tovi::testing::check;

// Threads of this process, as the kernel counts them.
int os_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Runs one task per thread; each waits (at most 10 s) until every thread has
// entered one, which happens only if all workers take part.
bool all_workers_take_part(WorkerPool& pool) {
    std::atomic<size_t> entered{0};
    std::atomic<bool> all{true};
    pool.run(pool.threads(), [&](size_t) {
        entered.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (entered.load() < pool.threads()) {
            if (std::chrono::steady_clock::now() > deadline) {
                all.store(false);
                return;
            }
            std::this_thread::yield();
        }
    });
    return all.load();
}

bool wait_until(const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void idle_workers_leave_and_return() {
    const int before = os_threads();
    WorkerPool pool(3, 50ms);
    check(pool.running_workers() == 0 && os_threads() == before, "no thread before the first run");
    for (int round = 0; round < 3; ++round) {
        check(all_workers_take_part(pool), "every worker takes part in a run");
        check(wait_until([&] { return pool.running_workers() == 0; }), "idle workers leave");
        check(wait_until([&] { return os_threads() == before; }), "the threads are gone from the process");
    }
    // Runs in quick succession keep the same workers busy.
    for (int i = 0; i < 200; ++i) {
        std::atomic<int> hits{0};
        pool.run(16, [&](size_t) { hits.fetch_add(1); });
        check(hits.load() == 16, "every task runs once");
    }
}

void a_pool_destroyed_with_workers_running_or_gone() {
    {
        WorkerPool pool(4, 10s);
        check(all_workers_take_part(pool), "workers start");
    }  // joined while parked
    {
        WorkerPool pool(4, 1ms);
        check(all_workers_take_part(pool), "workers start");
        check(wait_until([&] { return pool.running_workers() == 0; }), "idle workers leave");
    }  // joined after leaving
}

void several_callers_and_runs_inside_tasks() {
    WorkerPool pool(3, 50ms);
    std::atomic<int> hits{0};
    const auto caller = [&] {
        for (int i = 0; i < 200; ++i) {
            pool.run(8, [&](size_t) { pool.run(3, [&](size_t) { hits.fetch_add(1); }); });
        }
    };
    std::thread first(caller), second(caller);
    caller();
    first.join();
    second.join();
    check(hits.load() == 3 * 200 * 8 * 3, "every task of every caller runs once");
}

// The threads that took part in a run of `tasks` slow tasks.
size_t threads_taking_part(WorkerPool& pool, size_t tasks) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    pool.run(tasks, [&](size_t) {
        std::this_thread::sleep_for(2ms);
        const std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
    });
    return seen.size();
}

void the_shared_pool_follows_the_thread_count() {
    WorkerPool& pool = WorkerPool::shared();
    check(thread_count() == available_cpus() && pool.threads() == std::min<size_t>(available_cpus(), 256),
          "by default the CPUs available");
    set_thread_count(1);
    check(pool.threads() == 1 && threads_taking_part(pool, 16) == 1, "one thread: the caller alone");
    set_thread_count(5);  // also above the CPU count
    check(pool.threads() == 5 && all_workers_take_part(pool), "five threads take part");
    set_thread_count(2);
    check(threads_taking_part(pool, 16) <= 2, "fewer threads next time");
    set_thread_count(1000);
    check(thread_count() == 1000 && pool.threads() == WorkerPool::kMaxSharedThreads,
          "kept as given, used up to the pool's size");
    set_thread_count(available_cpus());
}

}  // namespace

int main() {
    idle_workers_leave_and_return();
    a_pool_destroyed_with_workers_running_or_gone();
    several_callers_and_runs_inside_tasks();
    the_shared_pool_follows_the_thread_count();
    return tovi::testing::finish("worker_pool_test");
}
