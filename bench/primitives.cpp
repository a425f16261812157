// The cost of calling built-in primitives in place, as a solver does: a new results deque of
// capacity 1 and a zeroed flags byte per call. A type test (the least a call can cost: one
// answer over the predicate's own terms), an equality that binds (a table, a unification, two
// substitutions and a new answer list), a boolean combination that solves its result, and the
// number reader behind str.tonum.
#include <benchmark/benchmark.h>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/primitives/identity.h"
#include "reasoning/primitives/truth.h"
#include "reasoning/primitives/types.h"
#include "reasoning/terms/terms.h"

namespace {

struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() { pool->release(); }
};

// The goal of a one-goal question written as knowledge text, retained.
BUXTRef<DUVCPredicate> goal(const char* text) {
    BUXTRef<DUVCReader> reader = BUXTRef<DUVCReader>::adopt(DUVCReader::new_());
    BUXCString* error = nullptr;
    DUVCPredicates* goals = reader->readInquiringFromString_error(BUXCString::stringWithChars(text), &error);
    return BUXTRef<DUVCPredicate>::retain(goals ? goals->fetchAtIndex(0) : nullptr);
}

void callRepeatedly(benchmark::State& state, DUVTPrimitiveFunction function, const char* text) {
    Pool pool;
    BUXTRef<DUVCPredicate> predicate = goal(text);
    if (!predicate) {
        state.SkipWithError("the predicate does not read");
        return;
    }
    uint64_t calls = 0;
    for (auto _ : state) {
        BUXCObjectDeque* results = BUXCObjectDeque::alloc()->initWithCapacity(1);
        uint8_t flags = 0;
        uint32_t status = function(nullptr, nullptr, predicate.get(), results, &flags);
        benchmark::DoNotOptimize(status);
        results->release();
        if (++calls % 256 == 0) pool.pool->sink();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TypeTest(benchmark::State& state) { callRepeatedly(state, DUVFPrimitiveIsNumber, "is.number(12)"); }
BENCHMARK(BM_TypeTest);

void BM_EqualityThatBinds(benchmark::State& state) {
    callRepeatedly(state, DUVFPrimitiveAreSame, "eq([:x, 2, c], [1, :y, c])");
}
BENCHMARK(BM_EqualityThatBinds);

void BM_EqualityPlainMatch(benchmark::State& state) {
    callRepeatedly(state, DUVFPrimitiveAreDifferent, "neq([:x, 2, c], [1, :y, c])");
}
BENCHMARK(BM_EqualityPlainMatch);

void BM_BooleanSolve(benchmark::State& state) { callRepeatedly(state, DUVFPrimitiveBoolAND, "boo.and(1, 1, 0, :r)"); }
BENCHMARK(BM_BooleanSolve);

void BM_ParseNumber(benchmark::State& state) {
    Pool pool;
    BUXTRef<BUXCString> texts[3] = {BUXTRef<BUXCString>::retain(BUXCString::stringWithChars("-123456")),
                                    BUXTRef<BUXCString>::retain(BUXCString::stringWithChars("2.5")),
                                    BUXTRef<BUXCString>::retain(BUXCString::stringWithChars("42u"))};
    uint64_t calls = 0;
    for (auto _ : state) {
        DUVCNumber* number = nullptr;
        uint32_t status = DUVFParseStringForNumber(texts[calls % 3].get(), &number);
        benchmark::DoNotOptimize(status);
        if (++calls % 256 == 0) pool.pool->sink();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNumber);

}  // namespace
