// A lettered fact holder with 100,000 facts p(s<i mod 10000>, i) on a real substrate (two
// scheduler workers), answering queries p(s<j>, :x) with a bound first term (10 answers each,
// two replies of 8 and 2) sent by a client elemental that counts the statements it receives.
// One iteration sends a batch of queries and waits for every answer: the figure is queries per
// second from the first send to the last statement received, with an index on position 0, with
// no index property (the holder indexes the bound position at the first query) and scanning (no
// index at all: all 100,000 facts per query, so a smaller batch).
//
// A second benchmark runs the holder's own path alone (match, build the replies, hand them to
// the substrate) on its worker, without the client's side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bux/pointer.h"
#include "bux/release_pool.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

class BenchClient : public DUVBElemental {
    BUX_CLASS(BenchClient, DUVBElemental)

public:
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) override {
        uint64_t now = mStatements.fetch_add(reply->statements()->count()) + reply->statements()->count();
        if (now >= mWanted.load()) {
            std::lock_guard<std::mutex> guard(mMutex);
            mCondition.notify_all();
        }
    }
    void expect(uint64_t statements) {
        mStatements = 0;
        mWanted = statements;
    }
    bool waitForAll() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, std::chrono::seconds(600), [&] { return mStatements >= mWanted; });
    }

    std::atomic<uint64_t> mStatements{0};
    std::atomic<uint64_t> mWanted{0};
    std::mutex mMutex;
    std::condition_variable mCondition;
};
BUX_IMPLEMENT_CLASS(BenchClient);

namespace {

constexpr int kFacts = 100000;
constexpr int kKeys = 10000;

BUXCString* label() { return BUXCString::stringWithChars("p"); }

DUVBTerm* key(int i) { return DUVCSymbol::symbolWithValue(BUXCString::stringWithFormat("s%d", i % kKeys)); }

// How the holder finds a query's facts.
enum Mode { kScan = 0, kIndexed = 1, kOnDemand = 2 };

const char* modeLabel(int mode) {
    return mode == kIndexed ? "index on 0" : mode == kOnDemand ? "no index property (indexed on first use)" : "scan";
}

// One substrate with the holder and the client, made once per mode.
struct Bench {
    DUVCSubstrate* substrate = nullptr;
    DUVCLettered* holder = nullptr;
    BenchClient* client = nullptr;
    std::vector<DUVCQuery*> queries;

    explicit Bench(int mode) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        DUVTSubstrateSetup setup = kSubstrateSetup;
        substrate = DUVCSubstrate::alloc()->initWithSetup_andOptions(&setup, BUXCDictionary::dictionaryWithCapacity(1));
        BUXCObjectDeque* facts = BUXCObjectDeque::dequeWithCapacity(kFacts);
        for (int i = 0; i < kFacts; ++i) {
            DUVBTerm* terms[] = {key(i), DUVCNumber::numberWithSint(i)};
            facts->append(
                DUVCStatement::statementWithLabel_terms_andValue(label(), DUVCList::listWithTerms_length(terms, 2), 1.0f));
        }
        DUVCKnowledge* knowledge =
            DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(label(), BUXCObjectDeque::deque(), facts);
        DUVCFrame* properties = DUVCFrame::frameWithCapacity(2);
        if (mode == kIndexed) properties->store_forString(DUVCNumber::numberWithUint(0), BUXCString::stringWithChars("index"));
        holder = DUVCLettered::alloc()->initWithManifesto(
            DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label(), properties, knowledge));
        if (mode == kScan) holder->knowledgeBase()->setDemandMinimum(UINT64_MAX);
        client = static_cast<BenchClient*>(BenchClient::alloc()->initWithGuid_label_alias_andProperties(
            BUXCGuid::staticGuid(), nullptr, nullptr, nullptr));
        substrate->attach_async(holder, false);
        substrate->attach_async(client, false);
        substrate->disclose_withGuid_andFlags(label(), client->guid(), kDUVShiftConsumer);
        for (int j = 0; j < kKeys; ++j) {
            DUVBTerm* terms[] = {key(j), DUVCVariable::variableWithLabel(BUXCString::stringWithChars("x"))};
            DUVCPredicate* goal =
                DUVCPredicate::predicateWithLabel_terms(label(), DUVCList::listWithTerms_length(terms, 2));
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal, DUVCContext::context(), 3600.0f);
            query->retain();
            queries.push_back(query);
        }
        pool->release();
    }
    ~Bench() {
        substrate->shutdown();
        for (DUVCQuery* query : queries) query->release();
        holder->release();
        client->release();
        substrate->release();
    }
};

Bench& bench(int mode) {
    static Bench* made[3] = {nullptr, nullptr, nullptr};
    if (!made[mode]) made[mode] = new Bench(mode);
    return *made[mode];
}

void BM_QueriesEndToEnd(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    Bench& b = bench(mode);
    size_t next = 0;
    for (auto _ : state) {
        b.client->expect(static_cast<uint64_t>(batch) * (kFacts / kKeys));
        for (int i = 0; i < batch; ++i) {
            b.substrate->inquire_source(b.queries[next], b.client->guid());
            if (++next == b.queries.size()) next = 0;
        }
        if (!b.client->waitForAll()) state.SkipWithError("answers missing");
        if (b.client->mStatements != b.client->mWanted) state.SkipWithError("wrong number of answers");
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                     benchmark::Counter::kIsRate);
    state.SetLabel(modeLabel(mode));
}
BENCHMARK(BM_QueriesEndToEnd)->Args({kIndexed, 10000})->Args({kOnDemand, 10000})->Args({kScan, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

// The holder's own path: on its worker, answer a batch of queries (the replies go to the
// client, which is not waited for).
struct Batch {
    Bench* bench;
    int count;
    size_t next;
};

bool answerBatch(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                 BUXCDictionary*, BUXBObject*) {
    auto* batch = static_cast<Batch*>(static_cast<BUXCPointer*>(argument)->value());
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    for (int i = 0; i < batch->count; ++i) {
        batch->bench->holder->onReceivedQuery_withSource(batch->bench->queries[batch->next], nullptr);
        if (++batch->next == batch->bench->queries.size()) batch->next = 0;
        if ((i & 255) == 255) pool->sink();
    }
    pool->release();
    return true;
}

void BM_HolderPath(benchmark::State& state) {
    Bench& b = bench(true);
    Batch batch{&b, 1000, 0};
    BUXCPointer* argument = BUXCPointer::alloc()->initWithValue(&batch);
    for (auto _ : state) {
        b.client->expect(~0ull);
        b.substrate->scheduler()->schedule_withCode_function_argument_async(b.holder->guid(), kNullActiveCode,
                                                                            answerBatch, argument, false);
    }
    state.SetItemsProcessed(state.iterations() * batch.count);
    state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch.count),
                                                     benchmark::Counter::kIsRate);
    state.SetLabel("index on 0");
    argument->release();
}
BENCHMARK(BM_HolderPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// The knowledge base's look-up alone, for the same goals (what the holder's path adds is the
// difference).
bool lookUpBatch(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                 BUXCDictionary*, BUXBObject*) {
    auto* batch = static_cast<Batch*>(static_cast<BUXCPointer*>(argument)->value());
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(16);
    for (int i = 0; i < batch->count; ++i) {
        found->clear();
        batch->bench->holder->knowledgeBase()->collectAllMatchingStatements_with(
            found, batch->bench->queries[batch->next]->predicate());
        if (++batch->next == batch->bench->queries.size()) batch->next = 0;
    }
    pool->release();
    return true;
}

void BM_KnowledgeBaseLookUp(benchmark::State& state) {
    Bench& b = bench(true);
    Batch batch{&b, 1000, 0};
    BUXCPointer* argument = BUXCPointer::alloc()->initWithValue(&batch);
    for (auto _ : state) {
        b.substrate->scheduler()->schedule_withCode_function_argument_async(b.holder->guid(), kNullActiveCode,
                                                                            lookUpBatch, argument, false);
    }
    state.SetItemsProcessed(state.iterations() * batch.count);
    state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch.count),
                                                     benchmark::Counter::kIsRate);
    state.SetLabel("index on 0");
    argument->release();
}
BENCHMARK(BM_KnowledgeBaseLookUp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
