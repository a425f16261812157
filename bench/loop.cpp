// Loop threads: the command-pipe round trip (post to a loop and see its hook run) and the
// flash-to-wake latency of a spinner, beside a bare thread blocked in poll on a pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bux/loop.h"
#include "bux/release_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNS() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Median and 99th percentile of the latencies, in microseconds, as counters: a loaded machine
// preempts now and then, and the mean alone hides the common case.
void reportLatencies(benchmark::State& state, std::vector<int64_t>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1e3;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1e3;
}

// What a flash hook reports back: the last value served and when.
struct Served {
    std::atomic<uint32_t> value{0};
    std::atomic<int64_t> at{0};

    void note(uint32_t v) {
        at.store(nowNS(), std::memory_order_relaxed);
        value.store(v, std::memory_order_release);
    }
    void waitFor(uint32_t v) const {
        while (value.load(std::memory_order_acquire) != v) {
        }
    }
};

class BenchListener : public BUXBListener {
    BUX_CLASS(BenchListener, BUXBListener)

public:
    Served* served = nullptr;
    void onFlashed_at(uint32_t value, int64_t) override { served->note(value); }
};
BUX_IMPLEMENT_CLASS(BenchListener);

class BenchSpinner : public BUXBSpinner {
    BUX_CLASS(BenchSpinner, BUXBSpinner)

public:
    Served* served = nullptr;
    void onFlashed_at(uint32_t value, int64_t) override { served->note(value); }
};
BUX_IMPLEMENT_CLASS(BenchSpinner);

// The release pool every benchmark thread needs for factories.
struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() {
        if (pool) pool->release();
    }
};

template <class L>
L* startLoop(Served* served, uint32_t spin = 0) {
    L* loop = static_cast<L*>(L::alloc()->init());
    loop->served = served;
    if constexpr (std::is_same_v<L, BenchSpinner>) loop->setSpinning(spin);
    loop->start();
    return loop;
}

void stopLoop(BUXBThread* loop) {
    loop->stopAndJoin();
    loop->release();
}

// Post one flash, wait until the hook has seen it: one round trip per iteration.
void BM_ListenerRoundTrip(benchmark::State& state) {
    Pool pool;
    Served served;
    BenchListener* loop = startLoop<BenchListener>(&served);
    uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        while (!loop->flash(n)) {
        }
        served.waitFor(n);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    stopLoop(loop);
}
BENCHMARK(BM_ListenerRoundTrip)->UseRealTime();

// Bursts of 64 flashes, then wait for the last: commands served per second when they queue up.
void BM_ListenerBurst64(benchmark::State& state) {
    Pool pool;
    Served served;
    BenchListener* loop = startLoop<BenchListener>(&served);
    uint32_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) {
            ++n;
            while (!loop->flash(n)) {
            }
        }
        served.waitFor(n);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    stopLoop(loop);
}
BENCHMARK(BM_ListenerBurst64)->UseRealTime();

// From the flash to the hook's first instruction, on a spinner that is blocked in poll (window
// 0) or still spinning after the previous command (window 200 µs, next flash right away).
void BM_SpinnerFlashToWake(benchmark::State& state) {
    Pool pool;
    Served served;
    const uint32_t spin = static_cast<uint32_t>(state.range(0));
    BenchSpinner* loop = startLoop<BenchSpinner>(&served, spin);
    std::vector<int64_t> samples;
    uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        if (spin == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it block
        int64_t sent = nowNS();
        while (!loop->flash(n)) {
        }
        served.waitFor(n);
        int64_t latency = served.at.load(std::memory_order_relaxed) - sent;
        samples.push_back(latency);
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    reportLatencies(state, samples);
    stopLoop(loop);
}
BENCHMARK(BM_SpinnerFlashToWake)->Arg(0)->Arg(200)->UseManualTime();

// Baseline: a bare thread blocked in poll on a non-blocking pipe, reading 8-byte records.
void BM_BarePipeFlashToWake(benchmark::State& state) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    Served served;
    std::atomic<bool> quit{false};
    std::thread reader([&] {
        struct pollfd entry = {fds[0], POLLIN, 0};
        uint32_t record[2];
        while (!quit.load(std::memory_order_relaxed)) {
            if (poll(&entry, 1, -1) <= 0) continue;
            while (read(fds[0], record, sizeof(record)) == static_cast<ssize_t>(sizeof(record))) {
                if (record[0] == 11) served.note(record[1]);
            }
        }
    });
    std::vector<int64_t> samples;
    uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        int64_t sent = nowNS();
        uint32_t record[2] = {11, n};
        while (write(fds[1], record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) {
        }
        served.waitFor(n);
        int64_t latency = served.at.load(std::memory_order_relaxed) - sent;
        samples.push_back(latency);
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    reportLatencies(state, samples);
    quit = true;
    uint32_t record[2] = {10, 0};
    if (write(fds[1], record, sizeof(record)) < 0) state.SkipWithError("write");
    reader.join();
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_BarePipeFlashToWake)->UseManualTime();

}  // namespace
