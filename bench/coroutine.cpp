// Coroutine switches per second: the bare context switch, a full call into a coroutine and back
// (swapping the slot and the release pool), and the C library's swapcontext doing the same
// round trip. Every iteration is two switches (in and back out); the "switches" rate counts both.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#include "bux/coroutine.h"
#include "bux/coroutine_context.h"
#include "bux/release_pool.h"

namespace {

constexpr size_t kStackBytes = 64 * 1024;

// --- the bare switch ---

coro_context gMainContext;
coro_context gPingContext;

void pingBack(void*) {
    for (;;) coro_switch(&gPingContext, &gMainContext);
}

void BM_CoroTransfer(benchmark::State& state) {
    coro_stack stack;
    if (!coro_stack_alloc(&stack, kStackBytes / sizeof(void*))) {
        state.SkipWithError("no stack");
        return;
    }
    coro_create(&gMainContext, nullptr, nullptr, nullptr, 0);
    coro_create(&gPingContext, &pingBack, nullptr, stack.sptr, stack.ssze);
    for (auto _ : state) coro_switch(&gMainContext, &gPingContext);
    state.counters["switches"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    // The ping context stays suspended; its stack goes with it.
    coro_destroy(&gPingContext);
    coro_stack_free(&stack);
}
BENCHMARK(BM_CoroTransfer);

// --- a coroutine call ---

class BenchYielder : public BUXBCoroutine {
    BUX_CLASS(BenchYielder, BUXBCoroutine)

public:
    bool main() override {
        while (yield() != kBUXCoroutineQuit) {
        }
        return true;
    }
};
BUX_IMPLEMENT_CLASS(BenchYielder);

void BM_CoroutineCall(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXBCoroutine* coroutine = BenchYielder::alloc()->initWithStackSize(kStackBytes);
    if (!coroutine) {
        state.SkipWithError("no coroutine");
        return;
    }
    coroutine->boot();
    for (auto _ : state) coroutine->call();
    state.counters["switches"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    coroutine->release();
    if (pool) pool->release();
}
BENCHMARK(BM_CoroutineCall);

// --- the C library's context switch ---

ucontext_t gMainUcontext;
ucontext_t gPingUcontext;

void pingBackUcontext() {
    for (;;) swapcontext(&gPingUcontext, &gMainUcontext);
}

void BM_Swapcontext(benchmark::State& state) {
    void* stack = malloc(kStackBytes);
    if (!stack || getcontext(&gPingUcontext) != 0) {
        free(stack);
        state.SkipWithError("no context");
        return;
    }
    gPingUcontext.uc_stack.ss_sp = stack;
    gPingUcontext.uc_stack.ss_size = kStackBytes;
    gPingUcontext.uc_link = nullptr;
    makecontext(&gPingUcontext, &pingBackUcontext, 0);
    for (auto _ : state) swapcontext(&gMainUcontext, &gPingUcontext);
    state.counters["switches"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    free(stack);
}
BENCHMARK(BM_Swapcontext);

}  // namespace
