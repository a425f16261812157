// The substrate's routing throughput: one asking elemental sends queries of a label through the
// substrate to the label's providers (1, 8 or 64 elementals); every provider answers each query
// with a one-statement reply, routed back to the asker as the label's consumer.
//
// Each iteration sends a batch of queries from the asker's own worker and waits until the asker
// has received every reply, so the figures include every hand-over between workers. Reported:
// deliveries/s (each query reaching a provider and each reply reaching the asker counts once)
// and queries/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bux/array.h"
#include "bux/release_pool.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"

namespace {

constexpr uint32_t kWorkers = 4;
constexpr uint32_t kQueriesPerBatch = 2000;

// Signals the benchmark thread when the asker has all its replies.
class Finish {
public:
    void arm(uint64_t target) {
        std::lock_guard<std::mutex> guard(iMutex);
        iTarget = target;
        iCount = 0;
    }
    void add() {
        std::lock_guard<std::mutex> guard(iMutex);
        if (++iCount == iTarget) iChanged.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(iMutex);
        iChanged.wait(guard, [this] { return iCount >= iTarget; });
    }

private:
    std::mutex iMutex;
    std::condition_variable iChanged;
    uint64_t iTarget = 0;
    uint64_t iCount = 0;
};

// Answers every query of its label with one statement.
class BenchProvider : public DUVBElemental {
    BUX_CLASS(BenchProvider, DUVBElemental)

public:
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) override {
        DUVCStatement* answer = DUVCStatement::statementWithLabel_terms_andValue(query->label(),
                                                                                 query->predicate()->terms(), 1.0f);
        DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(query->label(), answer,
                                                                              query->context(), query->ttl());
        substrate()->answers_source(reply, guid());
    }
};

// Sends the batch on its own worker when bleeped, and counts the replies.
class BenchAsker : public DUVBElemental {
    BUX_CLASS(BenchAsker, DUVBElemental)

public:
    void onReceivedBleep_withSource(DUVCBleep*, BUXCGuid*) override {
        for (uint32_t i = 0; i < kQueriesPerBatch; i++) {
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(mPredicate, mContext, 15.0f);
            substrate()->inquire_source(query, guid());
            if ((i & 63) == 63) BUXCAutoreleasePool::localPool()->sink();
        }
    }
    void onReceivedReply_withSource(DUVCReply*, BUXCGuid*) override { mFinish->add(); }

    BUXTRef<DUVCPredicate> mPredicate;
    BUXTRef<DUVCContext> mContext;
    Finish* mFinish = nullptr;
};

BUX_IMPLEMENT_CLASS(BenchProvider);
BUX_IMPLEMENT_CLASS(BenchAsker);

void Substrate_QueryReply(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    const uint32_t providers = static_cast<uint32_t>(state.range(0));
    DUVTSubstrateSetup setup = kSubstrateSetup;
    setup.mRuntime.mScheduler.mThreads = kWorkers;
    setup.mRuntime.mScheduler.mCPUMask = 0;
    setup.mPulse = 0;
    BUXTRef<DUVCSubstrate> substrate =
        BUXTRef<DUVCSubstrate>::adopt(DUVCSubstrate::alloc()->initWithSetup_andOptions(&setup, nullptr));
    BUXCString* label = BUXCString::stringWithChars("bench");
    std::vector<BUXTRef<BenchProvider>> held;
    for (uint32_t i = 0; i < providers; i++) {
        BUXTRef<BenchProvider> provider = BUXTRef<BenchProvider>::adopt(static_cast<BenchProvider*>(
            BenchProvider::alloc()->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), label, nullptr,
                                                                           nullptr)));
        substrate->attach_async(provider, false);
        held.push_back(provider);
    }
    Finish finish;
    BUXTRef<BenchAsker> asker = BUXTRef<BenchAsker>::adopt(static_cast<BenchAsker*>(
        BenchAsker::alloc()->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr,
                                                                    BUXCString::stringWithChars("asker"), nullptr)));
    DUVCList* terms = DUVCList::listWithTerms(DUVCSymbol::symbolWithValue(BUXCString::stringWithChars("ann")), nullptr);
    asker->mPredicate.reset(DUVCPredicate::predicateWithLabel_terms(label, terms));
    asker->mContext.reset(DUVCContext::context());
    asker->mFinish = &finish;
    substrate->attach_async(asker, false);
    substrate->disclose_withGuid_andFlags(label, asker->guid(), kDUVShiftConsumer);
    DUVCBleep* go = DUVCBleep::bleepWithCode(BUXTCode::make(1, 0, 0));

    for (auto _ : state) {
        finish.arm(static_cast<uint64_t>(kQueriesPerBatch) * providers);
        substrate->message_target(go, asker->guid());
        finish.wait();
    }
    const double queries = static_cast<double>(state.iterations()) * kQueriesPerBatch;
    state.counters["deliveries/s"] = benchmark::Counter(queries * providers * 2, benchmark::Counter::kIsRate);
    state.counters["queries/s"] = benchmark::Counter(queries, benchmark::Counter::kIsRate);
    substrate->shutdown();
    substrate = nullptr;
    held.clear();
    asker = nullptr;
    pool->release();
}

}  // namespace

BENCHMARK(Substrate_QueryReply)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
