// The structure primitives on inputs of working size, called as the solver calls them (a
// substituted predicate, a fresh results deque): enumerating the members of a 1,000-element list,
// every arrangement of 7 elements (5,040 answers), merging two 50-slot frames, splitting a text of
// 1,000 tokens, and three replacements over a 64 KiB text.
#include <benchmark/benchmark.h>

#include <string>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/primitives/frames.h"
#include "reasoning/primitives/lists.h"
#include "reasoning/primitives/strings.h"
#include "reasoning/terms/predicate.h"

namespace {

struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() { pool->release(); }
};

// The one goal of a question written as knowledge text, held for the benchmark.
BUXTRef<DUVCPredicate> goal(const std::string& text) {
    BUXTRef<DUVCReader> reader = BUXTRef<DUVCReader>::adopt(DUVCReader::new_());
    BUXCString* error = nullptr;
    DUVCPredicates* goals = reader->readInquiringFromString_error(BUXCString::stringWithChars(text.c_str()), &error);
    return BUXTRef<DUVCPredicate>::retain(goals ? goals->fetchAtIndex(0) : nullptr);
}

void run(benchmark::State& state, DUVTPrimitiveFunction function, const std::string& text) {
    Pool pool;
    BUXTRef<DUVCPredicate> predicate = goal(text);
    if (!predicate) {
        state.SkipWithError("the goal does not read");
        return;
    }
    uint64_t answers = 0;
    for (auto _ : state) {
        BUXCAutoreleasePool* inner = BUXCAutoreleasePool::new_();
        BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
        uint8_t flags = 0;
        if (function(nullptr, nullptr, predicate.get(), results, &flags) != 0) state.SkipWithError("status");
        answers += results->count();
        inner->release();
    }
    state.counters["answers/s"] = benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
}

std::string numbers(int n) {
    std::string text = "[";
    for (int i = 0; i < n; i++) text += (i ? ", " : "") + std::to_string(i);
    return text + "]";
}

std::string frame(int n, const char* prefix) {
    std::string text = "{";
    for (int i = 0; i < n; i++) text += (i ? ", " : "") + std::string(prefix) + std::to_string(i) + " = " + std::to_string(i);
    return text + "}";
}

void BM_ListMember1000(benchmark::State& state) {
    run(state, DUVFPrimitiveListMember, "lst.member(:x, " + numbers(1000) + ")");
}
void BM_ListSpan7(benchmark::State& state) {
    run(state, DUVFPrimitiveListSpan, "lst.span(" + numbers(7) + ", [a, b, c, d, e, f, g])");
}
void BM_FrameCat50(benchmark::State& state) {
    run(state, DUVFPrimitiveFrameCat, "frm.cat(" + frame(50, "a") + ", " + frame(50, "b") + ", :c)");
}
void BM_StringTokenize1000(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 1000; i++) text += "word" + std::to_string(i) + " ";
    run(state, DUVFPrimitiveStringTokenize, "str.tokenize(\"" + text + "\", \" \", :l)");
}
void BM_StringSwap64K(benchmark::State& state) {
    std::string text;
    while (text.size() < 65536) text += "the quick brown fox jumps over the lazy dog. ";
    run(state, DUVFPrimitiveStringReplace,
        "str.swap(\"" + text + "\", [[\"fox\", \"cat\"], [\"dog\", \"wolf\"], [\". \", \"\\n\"]], :r)");
}

BENCHMARK(BM_ListMember1000);
BENCHMARK(BM_ListSpan7);
BENCHMARK(BM_FrameCat50);
BENCHMARK(BM_StringTokenize1000);
BENCHMARK(BM_StringSwap64K);

}  // namespace
