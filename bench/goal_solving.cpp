// The solver's own work per answer, on one thread: the goal-solving functions driven by a host
// that keeps the sub-queries it is asked to send and drops the replies, so the figures hold
// branching, unification, substitution, term building and the records, and no routing between
// workers.
//
// - Join: r(:x) :- #a(:x), #b(:x) over 10,000 facts each, the a facts answered in replies of
//   eight (as a fact holder sends them), each #b(k) sub-query with its one fact; a key is one
//   symbol object in both facts, as a knowledge file read once holds it.
// - ChainHops: one answer climbing 500 levels of a recursive rule, each level a record of its own
//   waiting on its last premise, as ancestor over a chain asks.
// - ChainHopsInPlace: the same levels, each asked by the level above as the solver asks itself,
//   the answers handed back in place (kept and handled in order, as the solver's host does).
// - ChainDescentInPlace: a whole question over a chain of 1,000 parents, its levels made one by
//   one as their #parent sub-queries are answered, each level's answer climbing to the question.
// - ChainRevokeInPlace: the end of that question, timed alone: its records withdrawn and freed.
//
// Each call that stands for one delivered item runs in a turn (`turn`), whose clock is stamped as
// a worker stamps the item it serves (read once per so many uses): off a worker every stamp of a
// message or a record's lifetime would read the clock, which the program never pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/goal_solving.h"
#include "reasoning/terms/terms.h"

namespace {

// Runs the work of one delivered item as a worker serves it (TUJTTurnClock).
template <class Work>
void turn(Work&& work) {
    TUJTTurnClock clock;
    work();
}

DUVCReader* reader() {
    static DUVCReader* made = DUVCReader::alloc()->init();
    return made;
}

DUVCPrototype* ruleOf(const char* entry, const char* body) {
    BUXCString* error = nullptr;
    auto* terms = static_cast<DUVCList*>(reader()->readTermFromString_error(BUXCString::stringWithChars(entry), &error));
    DUVCPredicates* goals = reader()->readInquiringFromString_error(BUXCString::stringWithChars(body), &error);
    return DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(terms, goals, 0);
}

DUVCStatement* factOf(const char* label, DUVCSymbol* symbol, float value) {
    DUVCList* terms = DUVCList::listWithTerms(symbol, nullptr);
    return DUVCStatement::statementWithLabel_terms_andValue(BUXCString::stringWithChars(label), terms, value);
}

// Keeps the sub-queries; counts and drops the conclusions.
class Host : public DUVTBFSolverHost {
public:
    Host() {
        iSources = DUVCTermMaps::alloc()->initWithConstants_volatiles(nullptr, nullptr);
        iLabel = BUXCString::alloc()->initWithChars("r");
        record = DUVFBFSolverPrivateMake(this);
    }
    ~Host() {
        DUVFBFSolverPrivateFree(record);
        iSources->release();
        iLabel->release();
    }
    DUVTTermSources* bfSources() override { return iSources; }
    DUVCSubstrate* bfSubstrate() override { return nullptr; }
    DUVBElemental* bfElemental() override { return nullptr; }
    BUXCString* bfLabel() override { return iLabel; }
    DUVTPrimitiveFunction bfPrimitiveForLabel(BUXCString*) override { return nullptr; }
    bool bfInquire(DUVCQuery* query, uint64_t* joins) override {
        *joins = 0;
        if (inPlace && !ownRules.empty() && query->label()->compareTo(iLabel) == 0) {
            kept.push_back({nullptr, nullptr, nullptr, 0, BUXTRef<DUVCQuery>::retain(query), nullptr});
            return true;
        }
        queries.push_back(BUXTRef<DUVCQuery>::retain(query));
        return true;
    }
    // Sub-queries of another label travel together, as parts, where `together` says so.
    bool bfInquiresTogether(BUXCString*) override { return together; }
    bool bfInquireSet(DUVCQueries* set, uint64_t* joins) override {
        *joins = 0;
        sets.push_back(BUXTRef<DUVCQueries>::retain(set));
        return true;
    }
    bool bfInquireTarget(DUVCQuery*, BUXCGuid*) override { return true; }
    uint64_t bfJoinStamp(BUXCGuid*, BUXCString*) override { return 0; }
    bool bfAnswer(DUVCReply* reply) override {
        if (inPlace && DUVFBFSolverHasRecord(record, reply->context()->guid())) {
            kept.push_back({BUXTRef<DUVCReply>::retain(reply), nullptr, nullptr, 0, nullptr, nullptr});
            return true;
        }
        answers += reply->statements()->count();
        return true;
    }
    bool bfKeepAnswers(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) override {
        if (!inPlace) return false;
        kept.push_back({nullptr, BUXTRef<DUVCBFSolverQuery>::retain(asker), BUXTRef<BUXCObjectArray>::retain(statements),
                        goal, nullptr, nullptr});
        return true;
    }
    // Answers climb past the levels of the host's own rules as the solver elemental lets them.
    bool bfClimbs() override { return inPlace && !ownRules.empty(); }
    bool bfKeepClimbed(DUVTBFSolverClimbed&& climbed) override {
        if (!bfClimbs()) return false;
        kept.push_back({nullptr, nullptr, nullptr, 0, nullptr, std::make_shared<DUVTBFSolverClimbed>(std::move(climbed))});
        return true;
    }
    // Handles what was kept, in order, until nothing is left.
    void drain() {
        for (size_t next = 0; next < kept.size(); ++next) {
            Kept item = kept[next];
            if (item.reply)
                DUVFBFSolverProcessReply(record, item.reply.get());
            else if (item.query)
                for (auto& rule : ownRules) DUVFBFSolverExecuteWithQuery(record, rule.get(), item.query.get());
            else if (item.climbed)
                DUVFBFSolverProcessClimbed(record, *item.climbed);
            else
                DUVFBFSolverProcessAnswers(record, item.asker.get(), item.goal, item.statements.get());
        }
        kept.clear();
    }
    bool bfPublish(DUVCSquib*) override { return true; }
    bool bfNeglect(DUVCScrap* scrap) override {
        ++scraps;
        return scrap != nullptr;
    }
    // Its own label has no other provider and no observer where it keeps its own sub-queries.
    bool bfOwnScrapsReachOnlyItself() override { return inPlace && !ownRules.empty(); }
    bool bfOffload(DUVCBFSolverAction*) override { return false; }
    float bfTTL() override { return 60.0f; }
    float bfGrace() override { return 1.0f; }
    void bfPublished(DUVCStatement*, DUVCContext*) override {}
    void bfAnswered(DUVCQuery*) override {}

    DUVTBFSolverPrivate* record = nullptr;
    std::vector<BUXTRef<DUVCQuery>> queries;
    bool together = false;
    std::vector<BUXTRef<DUVCQueries>> sets;
    uint64_t answers = 0;
    uint64_t scraps = 0;
    // Answers to the records' own sub-queries are kept to be handed back (drain).
    bool inPlace = false;
    // The rules of the host's own label, applied to its own sub-queries kept in place (with
    // `inPlace`), as the solver elemental handles them when it is the label's only provider.
    std::vector<BUXTRef<DUVCPrototype>> ownRules;
    struct Kept {
        BUXTRef<DUVCReply> reply;
        BUXTRef<DUVCBFSolverQuery> asker;
        BUXTRef<BUXCObjectArray> statements;
        uint64_t goal;
        BUXTRef<DUVCQuery> query;
        std::shared_ptr<DUVTBFSolverClimbed> climbed;
    };
    std::vector<Kept> kept;

private:
    DUVCTermMaps* iSources = nullptr;
    BUXCString* iLabel = nullptr;
};

std::string name(int i, char prefix = 'p') {
    char text[16];
    std::snprintf(text, sizeof text, "%c%d", prefix, i);
    return text;
}

DUVCReply* replyOf(DUVCQuery* query, BUXCObjectArray* statements) {
    return DUVCReply::replyWithLabel_statements_context_andTTL(query->label(), statements, query->context(), 60.0f);
}

// One statement label(from, to) of truth 1, as a reply carries it.
BUXCObjectArray* pairOf(const char* label, const std::string& from, const char* to) {
    BUXCObjectArray* one = BUXCObjectArray::arrayWithCapacity(1);
    one->append(DUVCStatement::statementWithLabel_terms_andValue(
        BUXCString::stringWithChars(label),
        DUVCList::listWithTerms(DUVCSymbol::symbolWithChars(from.c_str()), DUVCSymbol::symbolWithChars(to), nullptr),
        1.0f));
    return one;
}

// The question #anc(from, :y).
DUVCQuery* ancestorsOf(const std::string& from) {
    DUVCList* terms = DUVCList::listWithTerms(DUVCSymbol::symbolWithChars(from.c_str()),
                                              DUVCVariable::variableWithLabel(BUXCString::stringWithChars("y")), nullptr);
    return DUVCQuery::queryWithPredicate_context_andTTL(
        DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars("anc"), terms), DUVCContext::context(), 60.0f);
}

// Level i of a chain: the step rule takes the query #anc(p<i>, :y), its #parent premise is answered
// with p<i+1>, and it asks #anc(p<i+1>, :y), which is returned.
BUXTRef<DUVCQuery> descend(Host& host, DUVCPrototype* step, DUVCQuery* incoming, int i) {
    size_t before = host.queries.size();
    turn([&] { DUVFBFSolverExecuteWithQuery(host.record, step, incoming); });
    DUVCQuery* parent = host.queries[before].get();
    turn([&] {
        DUVFBFSolverProcessReply(host.record, replyOf(parent, pairOf("parent", name(i), name(i + 1).c_str())));
    });
    return host.queries.back();
}

// `together`: the sub-queries #b(k) go as lean sets and each answer comes back as a fact holder
// answers such a set (a statement per entry, no reply object), as between a solver and a plain
// fact holder where nobody else hears them; else each goes and comes back as a message of its own.
void GoalSolving_Join(benchmark::State& state) {
    const bool together = state.range(0) != 0;
    constexpr int kFacts = 10000;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc()->init();
    DUVCPrototype* join = ruleOf("[:x]", "#a(:x), #b(:x)");
    join->retain();
    std::vector<BUXTRef<BUXCObjectArray>> aBlocks;
    std::vector<BUXTRef<BUXCObjectArray>> bFacts;
    for (int i = 0; i < kFacts; ++i) {
        // One symbol object for a key in both facts, as reading them from one text gives.
        DUVCSymbol* key = DUVCSymbol::symbolWithChars(name(i, 'k').c_str());
        if (i % 8 == 0) aBlocks.push_back(BUXTRef<BUXCObjectArray>::retain(BUXCObjectArray::arrayWithCapacity(8)));
        aBlocks.back()->append(factOf("a", key, 1.0f));
        bFacts.push_back(BUXTRef<BUXCObjectArray>::retain(BUXCObjectArray::arrayWithCapacity(1)));
        bFacts.back()->append(factOf("b", key, 0.5f));
    }
    pool->sink();
    for (auto _ : state) {
        Host host;
        host.together = together;
        DUVCContext* context = DUVCContext::context();
        turn([&] { DUVFBFSolverDerive(host.record, join, context); });
        // The question's #a(:x) went alone, or as the one entry of a set when sub-queries travel
        // together.
        BUXTRef<DUVCQuery> first = host.queries.empty() ? host.sets[0]->makeQueryAtIndex(0) : host.queries[0];
        if (!host.queries.empty()) host.queries.erase(host.queries.begin());
        host.sets.clear();
        for (auto& block : aBlocks) {
            turn([&] { DUVFBFSolverProcessReply(host.record, replyOf(first.get(), block.get())); });
            pool->sink();
        }
        // The sub-queries #b(k) went out in the order of the a facts.
        for (size_t i = 0; i < host.queries.size(); ++i) {
            turn([&] { DUVFBFSolverProcessReply(host.record, replyOf(host.queries[i].get(), bFacts[i].get())); });
            if (i % 64 == 0) pool->sink();
        }
        size_t next = 0;
        for (auto& set : host.sets) {
            // The answers to one set come back together, taken with one intake as the solver
            // elemental takes them.
            DUVTBFSolverIntake intake;
            for (uint64_t i = 0; i < set->count(); ++i, ++next) {
                const DUVTQueriesEntry* entry = set->entryAtIndex(i);
                auto* answer = static_cast<DUVCStatement*>(bFacts[next]->fetchAtIndex(0));
                turn([&] {
                    DUVFBFSolverProcessStatements(host.record, entry->mGuid, entry->mIndex, &answer, 1, &intake);
                });
            }
            pool->sink();
        }
        host.sets.clear();
        if (host.answers != kFacts) state.SkipWithError("the join did not conclude every answer");
        turn([&] { DUVFBFSolverRevoke(host.record, context); });
        host.queries.clear();
        pool->sink();
    }
    state.counters["answers"] = benchmark::Counter(kFacts * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    join->release();
    pool->release();
}
BENCHMARK(GoalSolving_Join)->ArgName("together")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A host per level: each level is the record an incoming query #anc(p<i>, :y) made, waiting on
// its last premise; the answer from the level below is its reply, and its conclusion the reply
// to the level above.
void GoalSolving_ChainHops(benchmark::State& state) {
    constexpr int kLevels = 500;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc()->init();
    DUVCPrototype* step = ruleOf("[:x, :y]", "#parent(:x, :z), #anc(:z, :y)");
    step->retain();
    for (auto _ : state) {
        state.PauseTiming();
        Host host;
        // Level i asks #parent(p<i>, :z) and gets p<i+1>, then asks #anc(p<i+1>, :y).
        std::vector<BUXTRef<DUVCQuery>> waiting;
        for (int i = 0; i < kLevels; ++i) {
            waiting.push_back(descend(host, step, ancestorsOf(name(i)), i));
            pool->sink();
        }
        state.ResumeTiming();
        // An answer climbs every level, deepest first: level i takes anc(p<i+1>, q), as the level
        // below concludes it, and concludes anc(p<i>, q) for the level above.
        for (int i = kLevels - 1; i >= 0; --i) {
            // The conclusion of the level below, as its reply would carry it.
            turn([&] {
                DUVFBFSolverProcessReply(host.record,
                                          replyOf(waiting[static_cast<size_t>(i)].get(), pairOf("anc", name(i + 1), "q")));
            });
            if (i % 64 == 0) pool->sink();
        }
        state.PauseTiming();
        if (host.answers != static_cast<uint64_t>(kLevels)) state.SkipWithError("the answer did not climb every level");
        host.queries.clear();
        waiting.clear();
        pool->sink();
        state.ResumeTiming();
    }
    state.counters["hops"] = benchmark::Counter(kLevels * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    step->release();
    pool->release();
}
BENCHMARK(GoalSolving_ChainHops)->Unit(benchmark::kMicrosecond);

// Level i is the record made for the sub-query #anc(p<i>, :y) that level i-1 asked; one answer at
// the bottom climbs to the top, handed from level to level in place.
void GoalSolving_ChainHopsInPlace(benchmark::State& state) {
    constexpr int kLevels = 500;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc()->init();
    DUVCPrototype* step = ruleOf("[:x, :y]", "#parent(:x, :z), #anc(:z, :y)");
    step->retain();
    for (auto _ : state) {
        state.PauseTiming();
        Host host;
        host.inPlace = true;
        BUXTRef<DUVCQuery> asked = BUXTRef<DUVCQuery>::retain(ancestorsOf(name(0)));
        for (int i = 0; i < kLevels; ++i) {
            asked = descend(host, step, asked.get(), i);
            pool->sink();
        }
        state.ResumeTiming();
        // The kept answers are handled within the item that brought the first, as the host does.
        turn([&] {
            DUVFBFSolverProcessReply(host.record, replyOf(asked.get(), pairOf("anc", name(kLevels), "q")));
            host.drain();
        });
        state.PauseTiming();
        // Only the top level's conclusion leaves the solver.
        if (host.answers != 1) state.SkipWithError("the answer did not climb every level");
        host.queries.clear();
        pool->sink();
        state.ResumeTiming();
    }
    state.counters["hops"] = benchmark::Counter(kLevels * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    step->release();
    pool->release();
}
BENCHMARK(GoalSolving_ChainHopsInPlace)->Unit(benchmark::kMicrosecond);

// As ChainHopsInPlace, with many different answers climbing the same levels one after the other,
// so that every level concludes and holds as many conclusions as there are answers (as the levels
// of a question over a long chain do): the per-hop cost with the records' sets of sent conclusions
// grown, and their statements kept until the question goes (timed too).
void GoalSolving_ChainAnswersInPlace(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const int answers = static_cast<int>(state.range(1));
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc()->init();
    DUVCPrototype* step = ruleOf("[:x, :y]", "#parent(:x, :z), #anc(:z, :y)");
    step->retain();
    for (auto _ : state) {
        state.PauseTiming();
        auto host = std::make_unique<Host>();
        host->inPlace = true;
        BUXTRef<DUVCQuery> asked = BUXTRef<DUVCQuery>::retain(ancestorsOf(name(0)));
        for (int i = 0; i < levels; ++i) {
            asked = descend(*host, step, asked.get(), i);
            pool->sink();
        }
        std::vector<BUXTRef<DUVCReply>> bottom;
        for (int a = 0; a < answers; ++a)
            bottom.push_back(
                BUXTRef<DUVCReply>::retain(replyOf(asked.get(), pairOf("anc", name(levels), name(a, 'q').c_str()))));
        pool->sink();
        state.ResumeTiming();
        for (auto& reply : bottom) {
            turn([&] {
                DUVFBFSolverProcessReply(host->record, reply.get());
                host->drain();
            });
            pool->sink();
        }
        if (host->answers != static_cast<uint64_t>(answers)) state.SkipWithError("an answer did not climb every level");
        bottom.clear();
        host->queries.clear();
        host.reset();
        pool->sink();
    }
    state.counters["hops"] = benchmark::Counter(static_cast<double>(levels) * answers * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    step->release();
    pool->release();
}
BENCHMARK(GoalSolving_ChainAnswersInPlace)->Args({500, 200})->Unit(benchmark::kMillisecond);

// The question #r(p0, :y) over a chain of parents, solved as the solver elemental solves it when
// it is its label's only provider: each level's sub-query #r(p<i+1>, :y) is kept and handled in
// place (a record per level applying both rules), each #parent sub-query is answered with its one
// fact (the last level's with none), and every answer climbs to the question. The solver's own
// work per level, without the messages between workers; with `revoke`, only the question's end
// is timed instead (its records withdrawn and freed).
void chainDescentInPlace(benchmark::State& state, bool revoke) {
    const int levels = static_cast<int>(state.range(0));
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc()->init();
    BUXTRef<DUVCPrototype> pass = BUXTRef<DUVCPrototype>::retain(ruleOf("[:x, :y]", "#parent(:x, :y)"));
    BUXTRef<DUVCPrototype> step = BUXTRef<DUVCPrototype>::retain(ruleOf("[:x, :y]", "#parent(:x, :z), #r(:z, :y)"));
    BUXCString* error = nullptr;
    BUXTRef<DUVCPrototype> question = BUXTRef<DUVCPrototype>::retain(DUVCPrototype::prototypeWithPredicates(
        reader()->readInquiringFromString_error(BUXCString::stringWithChars("#r(p0, :y)"), &error)));
    // The facts, made once as a knowledge file holds them: parent(p<i>, p<i+1>).
    std::vector<BUXTRef<BUXCObjectArray>> facts;
    for (int i = 0; i < levels; ++i)
        facts.push_back(BUXTRef<BUXCObjectArray>::retain(pairOf("parent", name(i), name(i + 1).c_str())));
    BUXTRef<BUXCObjectArray> none = BUXTRef<BUXCObjectArray>::retain(BUXCObjectArray::arrayWithCapacity(0));
    pool->sink();
    uint64_t scraps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto host = std::make_unique<Host>();
        host->inPlace = true;
        host->ownRules = {pass, step};
        DUVCContext* context = DUVCContext::context();
        if (!revoke) state.ResumeTiming();
        turn([&] {
            DUVFBFSolverDerive(host->record, question.get(), context);
            host->drain();
        });
        // The #parent sub-queries in the order they went out; level i asks about p<i>.
        for (size_t next = 0; next < host->queries.size(); ++next) {
            DUVCQuery* asked = host->queries[next].get();
            BUXCString* from = asked->predicate()->terms()->fetchAtIndex(0)->toString();
            int i = from ? std::atoi(from->chars() + 1) : levels;
            BUXCObjectArray* answers = i < levels ? facts[static_cast<size_t>(i)].get() : none.get();
            turn([&] {
                DUVFBFSolverProcessReply(host->record, replyOf(asked, answers));
                host->drain();
            });
            if (next % 64 == 0) pool->sink();
        }
        if (!revoke) state.PauseTiming();
        if (host->answers != static_cast<uint64_t>(levels)) state.SkipWithError("the question did not get every answer");
        pool->sink();
        if (revoke) state.ResumeTiming();
        turn([&] { DUVFBFSolverRevoke(host->record, context); });
        if (revoke) state.PauseTiming();
        scraps = host->scraps;
        host.reset();
        pool->sink();
        state.ResumeTiming();
    }
    state.counters["levels"] = benchmark::Counter(levels * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.counters["scraps"] = static_cast<double>(scraps);
    pool->release();
}

void GoalSolving_ChainDescentInPlace(benchmark::State& state) {
    chainDescentInPlace(state, false);
}

void GoalSolving_ChainRevokeInPlace(benchmark::State& state) {
    chainDescentInPlace(state, true);
}
BENCHMARK(GoalSolving_ChainDescentInPlace)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(GoalSolving_ChainRevokeInPlace)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
