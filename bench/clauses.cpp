// Statements on their hot paths: hashing (the feed that fills the cache), the same-fact test that
// follows every hash hit, a look-up in a statement cache of answers, and printing an answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bux/hash.h"
#include "bux/release_pool.h"
#include "reasoning/terms/statement_cache.h"
#include "reasoning/terms/terms.h"

namespace {

// likes(person<i>, 42, [a, 0.5], f(x)) with the value 0.75 — atoms, a list and a functor.
DUVCStatement* makeFact(int i) {
    BUXCString* who = BUXCString::stringWithFormat("person%d", i);
    DUVBTerm* list[] = {DUVCSymbol::symbolWithChars("a"), DUVCNumber::numberWithReal(0.5)};
    DUVBTerm* arg[] = {DUVCSymbol::symbolWithChars("x")};
    DUVBTerm* terms[] = {DUVCSymbol::symbolWithValue(who), DUVCNumber::numberWithSint(42),
                         DUVCList::listWithTerms_length(list, 2),
                         DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars("f"),
                                                       DUVCList::listWithTerms_length(arg, 1))};
    return DUVCStatement::statementWithLabel_terms_andValue(BUXCString::stringWithChars("likes"),
                                                           DUVCList::listWithTerms_length(terms, 4), 0.75f);
}

void BM_StatementHashFeed(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCStatement* s = makeFact(1);
    for (auto _ : state) {
        uint32_t hashState;
        BUXFHashMaPrime32Init(&hashState);
        benchmark::DoNotOptimize(s->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &hashState));
    }
    pool->release();
}
BENCHMARK(BM_StatementHashFeed);

void BM_StatementSameFact(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCStatement* a = makeFact(1);
    DUVCStatement* b = makeFact(1);
    for (auto _ : state) benchmark::DoNotOptimize(a->isSameFactAs(b));
    pool->release();
}
BENCHMARK(BM_StatementSameFact);

// A cache holding n answers; every look-up finds one (a hash hit and a same-fact test).
void BM_StatementCacheCheck(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    int n = static_cast<int>(state.range(0));
    DUVCStatementCache* cache = DUVCStatementCache::cacheWithLabel_andCapacity(BUXCString::stringWithChars("q"), n);
    std::vector<DUVCStatement*> probes;
    for (int i = 0; i < n; ++i) {
        cache->cache(makeFact(i));
        probes.push_back(makeFact(i));
        probes.back()->hashCode();
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache->check_withMargin(probes[next], 1e-7));
        if (++next == probes.size()) next = 0;
    }
    pool->release();
}
BENCHMARK(BM_StatementCacheCheck)->Arg(8)->Arg(256)->Arg(4096);

void BM_StatementPrint(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCStatement* s = makeFact(1);
    // The printed texts go to a pool of their own, drained at every pass.
    BUXCAutoreleasePool* texts = BUXCAutoreleasePool::new_();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s->toString());
        texts->sink();
    }
    texts->release();
    pool->release();
}
BENCHMARK(BM_StatementPrint);

}  // namespace
