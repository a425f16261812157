// Unification and substitution on the engine's hot path: a 3-term query with variables matched
// against 1,000 candidate facts (one binding table, cleared before each candidate, as the
// knowledge base matches), one typical matching pair alone, the same pair as a plain match
// without a table, and the substitution of a 3-premise rule body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

namespace {

// Holds a release pool on the benchmark's thread for the objects made while setting up.
struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() { pool->release(); }
};

DUVCSymbol* symbol(const std::string& name) { return DUVCSymbol::symbolWithChars(name.c_str()); }
DUVCVariable* variable(const char* label) { return DUVCVariable::variableWithLabel(BUXCString::stringWithChars(label)); }

DUVCList* list3(DUVBTerm* a, DUVBTerm* b, DUVBTerm* c) { return DUVCList::listWithTerms(a, b, c, nullptr); }

// likes(person<i>, thing<i mod 50>, i): 20 of the 1,000 like thing7.
std::vector<BUXTRef<DUVCList>> facts() {
    std::vector<BUXTRef<DUVCList>> all;
    for (int i = 0; i < 1000; i++) {
        all.push_back(BUXTRef<DUVCList>::retain(list3(symbol("person" + std::to_string(i)),
                                                      symbol("thing" + std::to_string(i % 50)),
                                                      DUVCNumber::numberWithSint(i))));
    }
    return all;
}

// #likes(:Who, thing7, :Since)
DUVCList* query() { return list3(variable("Who"), symbol("thing7"), variable("Since")); }

void BM_QueryAgainst1000Facts(benchmark::State& state) {
    Pool pool;
    std::vector<BUXTRef<DUVCList>> candidates = facts();
    BUXTRef<DUVCList> goal = BUXTRef<DUVCList>::retain(query());
    BUXTRef<DUVCVariables> table = BUXTRef<DUVCVariables>::retain(DUVCVariables::variablesWithCapacity(3));
    int64_t matched = 0;
    for (auto _ : state) {
        for (const BUXTRef<DUVCList>& fact : candidates) {
            table->clear();
            matched += DUVFUnifyLists(nullptr, goal.get(), fact.get(), table.get());
        }
    }
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(candidates.size()));
    state.counters["matches"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QueryAgainst1000Facts);

void BM_MatchingPair(benchmark::State& state) {
    Pool pool;
    BUXTRef<DUVCList> fact = BUXTRef<DUVCList>::retain(
        list3(symbol("person7"), symbol("thing7"), DUVCNumber::numberWithSint(7)));
    BUXTRef<DUVCList> goal = BUXTRef<DUVCList>::retain(query());
    BUXTRef<DUVCVariables> table = BUXTRef<DUVCVariables>::retain(DUVCVariables::variablesWithCapacity(3));
    for (auto _ : state) {
        table->clear();
        bool ok = DUVFUnifyLists(nullptr, goal.get(), fact.get(), table.get());
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchingPair);

void BM_MatchingPairWithoutTable(benchmark::State& state) {
    Pool pool;
    BUXTRef<DUVCList> fact = BUXTRef<DUVCList>::retain(
        list3(symbol("person7"), symbol("thing7"), DUVCNumber::numberWithSint(7)));
    BUXTRef<DUVCList> goal = BUXTRef<DUVCList>::retain(query());
    for (auto _ : state) {
        bool ok = DUVFUnifyLists(nullptr, goal.get(), fact.get(), nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchingPairWithoutTable);

// grandparent(:X, :Z, :A) :- #parent(:X, :Y, 1), #parent(:Y, :Z, 1), #age(:Z, :A, years), with X
// and Y bound: each premise is substituted, Z and A come out pinned to the table.
void BM_SubstituteRuleBody(benchmark::State& state) {
    Pool pool;
    BUXCString* parent = BUX_STR("parent");
    DUVCNumber* one = DUVCNumber::numberWithSint(1);
    DUVCPredicate* premises[3] = {
        DUVCPredicate::predicateWithLabel_terms(parent, list3(variable("X"), variable("Y"), one)),
        DUVCPredicate::predicateWithLabel_terms(parent, list3(variable("Y"), variable("Z"), one)),
        DUVCPredicate::predicateWithLabel_terms(BUX_STR("age"), list3(variable("Z"), variable("A"), symbol("years"))),
    };
    for (DUVCPredicate* premise : premises) premise->retain();
    BUXTRef<DUVCVariables> table = BUXTRef<DUVCVariables>::retain(DUVCVariables::variablesWithCapacity(4));
    table->store_forLabel(symbol("ann"), BUX_STR("X"));
    table->store_forLabel(symbol("bob"), BUX_STR("Y"));
    BUXCAutoreleasePool* inner = BUXCAutoreleasePool::new_();
    for (auto _ : state) {
        for (DUVCPredicate* premise : premises) {
            DUVCPredicate* out = nullptr;
            bool ok = DUVFSubstitutePredicate(nullptr, premise, table.get(), &out);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(out);
        }
        inner->sink();
    }
    inner->release();
    for (DUVCPredicate* premise : premises) premise->release();
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SubstituteRuleBody);

}  // namespace
