// MaPrime32 throughput beside std::hash over the same bytes and beside the bare dependent
// xor-and-multiply chain that bounds it (one xor and one multiply per byte, no table).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "bux/hash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
static uint64_t ticks() { return __rdtsc(); }
static constexpr bool kHaveTicks = true;
#else
static uint64_t ticks() { return 0; }
static constexpr bool kHaveTicks = false;
#endif

namespace {

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t seed = 12345;
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Reports bytes per second and, where the processor has a time-stamp counter, its ticks per byte.
template <class F>
void run(benchmark::State& state, F&& hashOnce) {
    const std::vector<uint8_t> data = bytes(static_cast<size_t>(state.range(0)));
    const uint64_t start = ticks();
    for (auto _ : state) {
        uint32_t h = hashOnce(data.data(), data.size());
        benchmark::DoNotOptimize(h);
    }
    const uint64_t spent = ticks() - start;
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    if (kHaveTicks) state.counters["tsc/byte"] = static_cast<double>(spent) / total;
}

void BM_MaPrime32(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) { return BUXFComputeHashcode32(p, n); });
}

void BM_StdHash(benchmark::State& state) {
    run(state, [](const uint8_t* p, size_t n) {
        return static_cast<uint32_t>(
            std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n)));
    });
}

// The bound: the same dependent chain without the table lookup.
__attribute__((noinline)) uint32_t bareChain(const uint8_t* p, size_t n) {
    uint32_t h = 1717;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1717u;
    return h;
}

void BM_XorMultiplyChain(benchmark::State& state) { run(state, &bareChain); }

}  // namespace

BENCHMARK(BM_MaPrime32)->Arg(16)->Arg(256)->Arg(64 << 10);
BENCHMARK(BM_XorMultiplyChain)->Arg(16)->Arg(256)->Arg(64 << 10);
BENCHMARK(BM_StdHash)->Arg(16)->Arg(256)->Arg(64 << 10);
