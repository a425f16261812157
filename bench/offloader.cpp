// Worker-pool offloader: how many functions per second go through the pool with 1, 2 and 4
// workers, submitted from one thread in batches. Near-empty functions measure the pool's own
// cost (workers contend for one queue); functions that busy themselves for 20 us show how the
// pool spreads real work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bux/offloader.h"
#include "bux/release_pool.h"

namespace {

struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() {
        if (pool) pool->release();
    }
};

// The least a function can do and still be counted.
bool tally(BUXTCode, void* context, BUXBObject*) {
    static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// About 20 us of computation, then counted.
bool busy(BUXTCode, void* context, BUXBObject*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
    return true;
}

void run(benchmark::State& state, bool (*function)(BUXTCode, void*, BUXBObject*)) {
    Pool pool;
    const uint32_t workers = static_cast<uint32_t>(state.range(0));
    const int64_t batch = state.range(1);
    BUXTOffloaderSetup setup = {workers, workers, 0};
    BUXCOffloader* offloader = BUXCOffloader::alloc()->initWithSetup(&setup);
    std::atomic<uint64_t> done{0};
    uint64_t submitted = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; i++) {
            if (offloader->submit_withCode_context_argument(function, BUXTCode{}, &done, nullptr)) submitted++;
        }
        while (done.load(std::memory_order_relaxed) < submitted) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(submitted));
    offloader->release();
}

void BM_OffloaderThroughput(benchmark::State& state) { run(state, &tally); }
BENCHMARK(BM_OffloaderThroughput)->ArgNames({"workers", "batch"})->Args({1, 1000})->Args({2, 1000})->Args({4, 1000})->UseRealTime();

void BM_OffloaderBusyWork(benchmark::State& state) { run(state, &busy); }
BENCHMARK(BM_OffloaderBusyWork)->ArgNames({"workers", "batch"})->Args({1, 200})->Args({2, 200})->Args({4, 200})->UseRealTime();

}  // namespace
