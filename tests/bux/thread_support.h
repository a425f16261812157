// Helpers of the tests that run threads and loops: bounded waits, elapsed time and a release pool
// for a test's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "bux/release_pool.h"

namespace threaded {

using Clock = std::chrono::steady_clock;

// Polls the predicate every millisecond; false when it still fails after `ms` milliseconds.
template <class P>
bool waitFor(P predicate, int ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!predicate()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A release pool for the life of a scope, on a thread the test made itself.
struct ThreadPool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() {
        if (pool) pool->release();
    }
};

// Hands the current release pool an object that adds 1 to `deallocs` when it goes, so that a test
// sees when that pool is drained.
void autoreleaseCountedToken(std::atomic<int>* deallocs);

}  // namespace threaded
