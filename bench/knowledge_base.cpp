// The knowledge base on 100,000 facts p(s<i mod 10000>, i): asserting them all, then answering a
// goal with a bound first term, p(s<j>, :x) (10 answers each), with an index on position 0,
// without one (the base indexes the position at the first goal that binds it) and scanning (no
// index made on demand either). The baseline is a std::unordered_multimap from the first term's hash to the same
// statements, filled with the same facts and answering with the same unification of each
// candidate (it knows nothing of sameness, loose statements or knowledge order).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bux/release_pool.h"
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/unify.h"

namespace {

constexpr int kFacts = 100000;
constexpr int kKeys = 10000;

BUXCString* label() { return BUXCString::stringWithChars("p"); }

DUVBTerm* key(int i) { return DUVCSymbol::symbolWithValue(BUXCString::stringWithFormat("s%d", i % kKeys)); }

// The facts, made once and kept for every run.
const std::vector<DUVCStatement*>& facts() {
    static std::vector<DUVCStatement*> all = [] {
        std::vector<DUVCStatement*> made;
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        for (int i = 0; i < kFacts; ++i) {
            DUVBTerm* terms[] = {key(i), DUVCNumber::numberWithSint(i)};
            DUVCStatement* s = DUVCStatement::statementWithLabel_terms_andValue(
                label(), DUVCList::listWithTerms_length(terms, 2), 1.0f);
            s->retain();
            s->hashCode();
            made.push_back(s);
        }
        pool->release();
        return made;
    }();
    return all;
}

// Goals p(s<j>, :x) for every key.
const std::vector<DUVCPredicate*>& goals() {
    static std::vector<DUVCPredicate*> all = [] {
        std::vector<DUVCPredicate*> made;
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        for (int j = 0; j < kKeys; ++j) {
            DUVBTerm* terms[] = {key(j), DUVCVariable::variableWithLabel(BUXCString::stringWithChars("x"))};
            DUVCPredicate* g = DUVCPredicate::predicateWithLabel_terms(label(), DUVCList::listWithTerms_length(terms, 2));
            g->retain();
            made.push_back(g);
        }
        pool->release();
        return made;
    }();
    return all;
}

// How the base finds a goal's facts.
enum Mode { kScan = 0, kIndexed = 1, kOnDemand = 2 };

const char* modeLabel(int mode) {
    return mode == kIndexed ? "index on 0" : mode == kOnDemand ? "no index (indexed on first use)" : "scan";
}

DUVCKnowledgeBase* filledBase(int mode) {
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::new_();
    if (mode == kIndexed) base->createIndexWith(0);
    if (mode == kScan) base->setDemandMinimum(UINT64_MAX);
    for (DUVCStatement* s : facts()) base->assert_(s);
    return base;
}

using Multimap = std::unordered_multimap<uint32_t, DUVCStatement*>;

void fillMultimap(Multimap& map) {
    for (DUVCStatement* s : facts()) map.emplace(s->terms()->fetchAtIndex(0)->hashCode(), s);
}

void BM_AssertAll(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    facts();
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        DUVCKnowledgeBase* base = filledBase(mode);
        benchmark::DoNotOptimize(base->countStatements());
        state.PauseTiming();
        base->release();
        pool->release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFacts);
    state.SetLabel(modeLabel(mode));
}
BENCHMARK(BM_AssertAll)->Arg(kScan)->Arg(kIndexed)->Unit(benchmark::kMillisecond);

void BM_MultimapInsertAll(benchmark::State& state) {
    facts();
    for (auto _ : state) {
        Multimap map;
        map.reserve(kFacts);
        fillMultimap(map);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kFacts);
}
BENCHMARK(BM_MultimapInsertAll)->Unit(benchmark::kMillisecond);

void BM_LookupBoundFirstTerm(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCKnowledgeBase* base = filledBase(mode);
    const auto& all = goals();
    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(16);
    size_t next = 0;
    int64_t answers = 0;
    for (auto _ : state) {
        found->clear();
        base->collectAllMatchingStatements_with(found, all[next]);
        answers += static_cast<int64_t>(found->count());
        if (++next == all.size()) next = 0;
        if ((next & 255) == 0) {
            state.PauseTiming();
            pool->sink();
            found = BUXCObjectDeque::dequeWithCapacity(16);
            state.ResumeTiming();
        }
    }
    if (answers != state.iterations() * (kFacts / kKeys)) state.SkipWithError("wrong number of answers");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(modeLabel(mode));
    base->release();
    pool->release();
}
BENCHMARK(BM_LookupBoundFirstTerm)->Arg(kIndexed)->Arg(kOnDemand)->Arg(kScan);

void BM_MultimapLookupBoundFirstTerm(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    Multimap map;
    fillMultimap(map);
    const auto& all = goals();
    DUVCVariables* table = DUVCVariables::variablesWithCapacity(2);
    std::vector<DUVCStatement*> found;
    size_t next = 0;
    int64_t answers = 0;
    for (auto _ : state) {
        found.clear();
        DUVCPredicate* g = all[next];
        auto [from, to] = map.equal_range(g->terms()->fetchAtIndex(0)->hashCode());
        for (auto it = from; it != to; ++it) {
            if (DUVFUnifyLists(nullptr, g->terms(), it->second->terms(), table)) found.push_back(it->second);
            table->clear();
        }
        answers += static_cast<int64_t>(found.size());
        if (++next == all.size()) next = 0;
    }
    if (answers != state.iterations() * (kFacts / kKeys)) state.SkipWithError("wrong number of answers");
    state.SetItemsProcessed(state.iterations());
    pool->release();
}
BENCHMARK(BM_MultimapLookupBoundFirstTerm);

}  // namespace
