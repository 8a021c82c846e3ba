// The worker pool's threads leave when idle and come back for the next run,
// every time with all workers taking part.
#include <atomic>
#include <chrono>
#include <fstream>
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

}  // namespace

int main() {
    idle_workers_leave_and_return();
    a_pool_destroyed_with_workers_running_or_gone();
    return tovi::testing::finish("worker_pool_test");
}
