// The processor base: pending queries by context, answers only while pending, scraps, expiry by
// the substrate's ttl plus grace, and work that goes off the worker and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "active/action.h"
#include "bux/array.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/processor.h"
#include "reasoning/terms/builders.h"

// Offloaded work of the echo processor: waits a little off the worker, then its completion
// notice brings the query back.
class ProcessorsEchoWork : public TUJBActiveAction {
    BUX_CLASS(ProcessorsEchoWork, TUJBActiveAction)

public:
    // Runs on the offloader, away from the processor's worker, so it leaves the processor and the
    // query alone. The 20 ms keep the query pending for a while after onProcessQuery has returned.
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) override {
        BUXFSnoozeMS(20);
        return 0;
    }
    // A reference of its own, because the query has to outlive onProcessQuery and still be there
    // when onWorkDone answers it.
    BUXTRef<DUVCQuery> mQuery;
};

// A processor that answers each query with its own goal as a statement, as told by `mode`:
// 0 holds the query without answering, 1 answers twice (once with two statements) and keeps
// it, 2 answers once and discards it, 3 answers from offloaded work.
class ProcessorsEcho : public DUVBProcessor {
    BUX_CLASS(ProcessorsEcho, DUVBProcessor)

public:
    void onProcessQuery(DUVCQuery* query) override {
        ++mProcessed;
        switch (mode) {
            case 1: {
                // Two calls give two replies, the first with one statement and the second with
                // two, which the tests see as pe(a, 1)/pe(a, 1)|pe(a, 1).
                answersQuery_withStatement(query, echo(query));
                BUXCObjectArray* two = BUXCObjectArray::arrayWithCapacity(2);
                two->append(echo(query));
                two->append(echo(query));
                answersQuery_withStatements(query, two);
                break;
            }
            case 2:
                // Answering has to come before discarding: once the query is no longer pending, an
                // answer to it is not sent.
                answersQuery_withStatement(query, echo(query));
                discardQuery(query);
                break;
            case 3: {
                ProcessorsEchoWork* work = ProcessorsEchoWork::new_();
                work->mQuery = BUXTRef<DUVCQuery>::retain(query);
                // The completion notice is addressed by guid and selector, so it comes back as an
                // onWorkDone call on this processor's worker, where the pending queries may be
                // touched.
                substrate()->runtime()->offloader()->submit_andNotify_withSelector(work, guid(),
                                                                                   BUX_SEL(onWorkDone));
                // Gives up the reference that new_ returned; from here on the work lives by the
                // references the offloader holds.
                work->release();
                break;
            }
            default:
                break;
        }
    }
    // Counts how often the hook runs: once for a scrapped pending query or an expired one, and not
    // at all when the processor is detached.
    void onScrappedQuery(DUVCQuery*) override { ++mScrapped; }

    // On the worker again.
    void onWorkDone(ProcessorsEchoWork* work) {
        // Same order as in mode 2. If the query was dropped while the work was out, this call
        // sends nothing.
        answersQuery_withStatement(work->mQuery.get(), echo(work->mQuery.get()));
        discardQuery(work->mQuery.get());
    }
    // Makes onWorkDone known to the class under its selector, which the notice of mode 3 needs to
    // reach it.
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, ProcessorsEcho, onWorkDone); }

    // Turns the goal into a statement with the same label and terms and a value of 1, which prints
    // without a ":=" part, so #pe(a, 1) is answered by pe(a, 1). It is static so that the tests
    // can build the same answer themselves.
    static DUVCStatement* echo(DUVCQuery* query) {
        return DUVFMakeStatementWithTerms(query->predicate()->label(), query->predicate()->terms(), 1.0f);
    }

    // Set before the processor is attached and left alone afterwards, since the worker reads it
    // without a lock.
    int mode = 0;
    // Atomic, as are the scraps below, because the worker counts while the test thread reads.
    std::atomic<int> mProcessed{0};
    std::atomic<int> mScrapped{0};
};

BUX_IMPLEMENT_CLASS(ProcessorsEchoWork);
// Declared encodable for the round trip through the coder in the last test.
BUX_IMPLEMENT_CLASS(ProcessorsEcho, &BUXPEncodable);

using namespace holders;

namespace {

ProcessorsEcho* echoProcessor(int mode, const char* label = "pe") {
    ProcessorsEcho* made = ProcessorsEcho::alloc();
    // The pointer is replaced by what the initialiser returns, which may be null; the mode is set
    // only on success. The result is autoreleased, so callers do not release it.
    made = static_cast<ProcessorsEcho*>(
        made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str(label), nullptr, nullptr));
    if (made) made->mode = mode;
    return made ? BUXFAutorelease(made) : nullptr;
}

// For attached processors: the count is taken on the worker that changes the table. The detach
// test reads the table directly instead.
uint64_t pendingCount(World& world, DUVBProcessor* processor) {
    uint64_t count = 0;
    world.onWorker(processor, [&] { count = processor->pendingQueries()->count(); });
    return count;
}

}  // namespace

class Processor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok());
        world.consume("pe");
    }
    World world;
};

TEST_F(Processor, AnswersWhilePendingInTheWaysTheSubclassChooses) {
    struct Case {
        int mode;
        const char* replies;
        uint64_t pending;
    };
    // The modes differ in what they leave behind: holding the query or answering it twice keeps it
    // pending, and only the discard in mode 2 brings the count to 0.
    const Case cases[] = {
        {0, "", 1},
        {1, "pe(a, 1)/pe(a, 1)|pe(a, 1)", 1},
        {2, "pe(a, 1)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProcessorsEcho* processor = echoProcessor(c.mode);
        ASSERT_TRUE(world.attach(processor));
        DUVCContext* context = world.ask("#pe(a, 1)");
        world.settle({processor});
        EXPECT_EQ(shape(world.probe()->repliesFor(context)), c.replies);
        EXPECT_EQ(pendingCount(world, processor), c.pending);
        // The query of a pending context is dropped without the hook; a discarded one is new.
        world.askWithContext(goal("#pe(b)"), context);
        world.settle({processor});
        // The second query has the same context. In modes 0 and 1 that context is still pending,
        // so the hook ran once; in mode 2 it was discarded, so the query counts as new and the
        // hook ran twice.
        EXPECT_EQ(processor->mProcessed.load(), c.pending ? 1 : 2);
        // The next row attaches another processor with the same label, which would otherwise share
        // the questions with this one.
        ASSERT_TRUE(world.detach(processor));
    }
}

TEST_F(Processor, RepliesTravelWithTheQueryContextAndRemainingLifetime) {
    ProcessorsEcho* processor = echoProcessor(2);
    ASSERT_TRUE(world.attach(processor));
    DUVCContext* context = world.ask("#pe(x)", 4.0f);
    world.settle({processor});
    std::vector<DUVCReply*> replies = world.probe()->repliesFor(context);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(show(replies[0]->label()), "pe");
    // The reply gets what is left of the query's 4 seconds, not a fresh lifetime: at most 4, and
    // above 3 as long as the exchange takes less than a second.
    EXPECT_GT(replies[0]->ttl(), 3.0f);
    EXPECT_LE(replies[0]->ttl(), 4.0f);
}

TEST_F(Processor, NoAnswerOnceTheQueryIsNoLongerPending) {
    ProcessorsEcho* processor = echoProcessor(0);
    ASSERT_TRUE(world.attach(processor));
    DUVCContext* discarded = world.ask("#pe(1)");
    DUVCContext* scrapped = world.ask("#pe(2)");
    DUVCContext* kept = world.ask("#pe(3)");
    world.settle({processor});
    ASSERT_EQ(pendingCount(world, processor), 3u);

    // A scrap naming a context that is not pending changes nothing; one naming a pending context
    // lets it go after the hook.
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(2);
    // A fresh context that no query was asked under, so nothing pending matches it.
    awaiting->append(DUVCContext::context());
    ASSERT_TRUE(world.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("pe"), awaiting),
                                                  world.probe()->guid()));
    world.settle({processor});
    EXPECT_EQ(pendingCount(world, processor), 3u);
    EXPECT_EQ(processor->mScrapped.load(), 0);
    // The list now names the unknown context and a pending one, which shows that the unknown entry
    // does not keep the other from being scrapped.
    awaiting->append(scrapped);
    ASSERT_TRUE(world.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("pe"), awaiting),
                                                  world.probe()->guid()));
    world.settle({processor});
    EXPECT_EQ(pendingCount(world, processor), 2u);
    EXPECT_EQ(processor->mScrapped.load(), 1);

    struct Case {
        DUVCContext* context;
        const char* text;
        bool sent;
    };
    std::vector<Case> cases = {{discarded, "#pe(1)", false}, {scrapped, "#pe(2)", false}, {kept, "#pe(3)", true}};
    world.onWorker(processor, [&] {
        // The first is answered once, then discarded: its second answer is not sent.
        DUVCQuery* first = DUVCQuery::queryWithPredicate_context_andTTL(goal("#pe(1)"), discarded, 15.0f);
        EXPECT_TRUE(processor->answersQuery_withStatement(first, ProcessorsEcho::echo(first)));
        processor->discardQuery(first);
        for (const Case& c : cases) {
            // The query is built anew and shares only its context with the one that was asked.
            // That the answer for the kept context is still sent shows that pending queries are
            // found by context and not by object.
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal(c.text), c.context, 15.0f);
            EXPECT_EQ(processor->answersQuery_withStatement(query, ProcessorsEcho::echo(query)), c.sent) << c.text;
        }
    });
    world.settle({processor});
    // One reply only: the answer sent before the discard arrived, and the later one did not.
    EXPECT_EQ(shape(world.probe()->repliesFor(discarded)), "pe(1)");
    EXPECT_EQ(shape(world.probe()->repliesFor(scrapped)), "");
    EXPECT_EQ(shape(world.probe()->repliesFor(kept)), "pe(3)");
}

TEST(ProcessorExpiry, AfterTtlPlusGraceFromItsStampWhateverTtlItCarries) {
    // The short times put the expiry about 0.3 s after the query's stamp, noticed at a later
    // pulse.
    World world({.ttl = 0.2f, .grace = 0.1f, .pulse = 50});
    ASSERT_TRUE(world.ok());
    world.consume("pe");
    ProcessorsEcho* processor = echoProcessor(0);
    ASSERT_TRUE(world.attach(processor));
    double start = BUXFNowInS();
    // The question carries 60 s of its own. If that counted, the query would still be pending when
    // the 3 s limit of the loop below is reached.
    DUVCContext* context = world.ask("#pe(1)", 60.0f);
    world.settle({processor});
    while (pendingCount(world, processor) != 0 && BUXFNowInS() - start < 3.0) BUXFSnoozeMS(10);
    EXPECT_EQ(pendingCount(world, processor), 0u);
    // A loose lower bound, the ttl without the grace; it catches a query that was dropped at the
    // first pulses.
    EXPECT_GE(BUXFNowInS() - start, 0.2);
    BUXFSnoozeMS(150);  // further pulses
    // Expiry runs the hook once, and the pulses that follow do not run it again for the same
    // query.
    EXPECT_EQ(processor->mScrapped.load(), 1);
    world.onWorker(processor, [&] {
        DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal("#pe(1)"), context, 60.0f);
        EXPECT_FALSE(processor->answersQuery_withStatement(query, ProcessorsEcho::echo(query)));
    });
}

TEST_F(Processor, DetachingForgetsEveryPendingQueryWithoutTheHook) {
    ProcessorsEcho* processor = echoProcessor(0);
    ASSERT_TRUE(world.attach(processor));
    EXPECT_TRUE(processor->attached());
    world.ask("#pe(1)");
    world.ask("#pe(2)");
    world.settle({processor});
    ASSERT_EQ(pendingCount(world, processor), 2u);
    ASSERT_TRUE(world.detach(processor));
    // The detach itself clears the table, so nothing is left pending from this attachment.
    EXPECT_EQ(processor->pendingQueries()->count(), 0u);
    EXPECT_FALSE(processor->attached());
    EXPECT_EQ(processor->mScrapped.load(), 0);
}

TEST_F(Processor, WorkDoneOffTheWorkerAnswersWhenItComesBack) {
    ProcessorsEcho* processor = echoProcessor(3);
    ASSERT_TRUE(world.attach(processor));
    std::vector<DUVCContext*> contexts;
    // Five pieces of work are under way together, each holding its own query.
    for (int i = 0; i < 5; ++i) contexts.push_back(world.ask(("#pe(" + std::to_string(i) + ")").c_str()));
    double start = BUXFNowInS();
    while (pendingCount(world, processor) != 0 && BUXFNowInS() - start < 5.0) BUXFSnoozeMS(10);
    // The last query is discarded right after its answer was sent, so one more settle lets that
    // reply arrive before the probe is read.
    world.settle({processor});
    for (int i = 0; i < 5; ++i) {
        // Each goal carries its own number, so an answer sent under another query's context would
        // be noticed.
        EXPECT_EQ(shape(world.probe()->repliesFor(contexts[i])), "pe(" + std::to_string(i) + ")");
    }
}

TEST(ProcessorForm, StatisticsCoderAndManifesto) {
    World world;
    ASSERT_TRUE(world.ok());
    DUVCManifesto* made = manifesto("pe {alias = echo, depth = 3} { }");
    ASSERT_TRUE(made);
    ProcessorsEcho* processor = ProcessorsEcho::alloc();
    processor = static_cast<ProcessorsEcho*>(processor->initWithManifesto(made));
    ASSERT_TRUE(processor);
    // Takes over the reference that alloc gave, so the processor is released when the test ends.
    BUXTRef<ProcessorsEcho> held = BUXTRef<ProcessorsEcho>::adopt(processor);
    EXPECT_EQ(show(processor->label()), "pe");
    EXPECT_EQ(show(processor->alias()), "echo");

    // Starting from 7 shows that the processor overwrites the figures with zero; adding nothing to
    // them would leave a sum of 21.
    DUVTKnowledgeStats stats{7, 7, 7};
    processor->onQueryingStatistics(&stats);
    EXPECT_EQ(stats.mKnowledges + stats.mStatements + stats.mPrototypes, 0u);

    auto* copy = static_cast<DUVBProcessor*>(roundTrip(processor));
    ASSERT_TRUE(copy);
    EXPECT_EQ(show(copy->label()), "pe");
    // The table must exist after decoding as well as after an ordinary init, because a decoded
    // processor would need it for its first query. It starts out empty.
    ASSERT_TRUE(copy->pendingQueries());
    EXPECT_EQ(copy->pendingQueries()->count(), 0u);
}
