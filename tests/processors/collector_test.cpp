// The collector: every answer to a pattern gathered into one statement after an idle time-out.
#include <gtest/gtest.h>

#include <string>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/toolbox.h"
#include "bux/thread_support.h"
#include "processors/processors_support.h"
#include "reasoning/elementals/collector.h"

using namespace holders;
using processors::awaitReplies;

namespace {

struct Fixture {
    explicit Fixture(WorldSetup setup = {.ttl = 15.0f, .grace = 0.5f, .pulse = 50}) : world(setup) {
        collector = DUVCCollector::collectorWithLabel_andAlias(str("collect"), nullptr);
        EXPECT_TRUE(world.ok() && collector && world.attach(collector));
        world.consume("collect");
    }
    BUXCString* count(const char* label) {
        BUXCString* shown = nullptr;
        world.onWorker(collector, [&] {
            BUXBObject* value = collector->labelCounts()->fetchForKey(str(label));
            shown = value ? value->toString() : str("0");
            if (shown) shown->retain();
        });
        return shown ? BUXFAutorelease(shown) : nullptr;
    }
    uint64_t pending() {
        uint64_t n = 0;
        world.onWorker(collector, [&] { n = collector->pendingQueries()->count(); });
        return n;
    }
    // The rows the one pending collection holds so far.
    uint64_t rows() {
        uint64_t n = 0;
        world.onWorker(collector, [&] {
            BUXCObjectMap* pending = collector->pendingQueries();
            if (pending->count() == 1) n = static_cast<DUVCCollectorQuery*>(pending->fetchAtIndex(0))->truths()->count();
        });
        return n;
    }
    // A pulse on the collector's worker, as the substrate's timer gives it: on the test clock the
    // test knows that one saw the time it set.
    void pulse() {
        world.onWorker(collector, [&] { collector->onPulsated(); });
    }
    World world;
    DUVCCollector* collector = nullptr;
};

}  // namespace

TEST(Collector, GathersEveryRowIntoOneAnswer) {
    struct Case {
        std::vector<const char*> facts;
        const char* question;
        const char* answer;  // "" for no answer at all
    };
    const Case cases[] = {
        {{"likes(ann, tea)", "likes(bob, ale) := 0.5"}, "#collect([], likes(:who, :what), :t)",
         "collect([], likes([ann, bob], [tea, ale]), [1, 0.500000])"},
        {{"likes(ann, tea)"}, "#collect([], likes(:who, tea), [], {tmo = 0.75})",
         "collect([], likes([ann], tea), [1], {tmo = 0.750000})"},
        {{"likes(ann, tea) := 0.25"}, "#collect([Negate], likes(:who, tea), :t)",
         "collect([Negate], likes([ann], tea), [0.750000])"},
        {{"likes(ann, tea) := 0", "likes(bob, tea) := 0"}, "#collect([], likes(:who, tea), :t)", ""},
        // A row that leaves a pattern variable unbound is dropped whole.
        {{"likes(:x, tea)", "likes(bob, ale)"}, "#collect([], likes(:who, :what), :t)",
         "collect([], likes([bob], [ale]), [1])"},
        // A range in the options is the pattern's limit.
        {{"likes(ann, tea) := 0.3", "likes(bob, tea) := 0.8"}, "#collect([<0.5|1>], likes(:who, tea), :t)",
         "collect([<0.500000|1>], likes([bob], tea), [0.800000])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        Fixture f;
        ProcessorsScript* provider = ProcessorsScript::script("likes", {c.facts});
        ASSERT_TRUE(f.world.attach(provider));
        DUVCContext* context = f.world.ask(c.question);
        std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 1, *c.answer ? 5.0 : 1.0);
        EXPECT_EQ(shape(replies), c.answer);
        // Answered once, and the pattern's label is let go.
        BUXFSnoozeMS(200);
        EXPECT_EQ(f.world.probe()->repliesFor(context).size(), *c.answer ? 1u : 0u);
        EXPECT_EQ(show(f.count("likes")), "0");
        EXPECT_EQ(f.pending(), 0u);
    }
}

TEST(Collector, AProviderJoiningAfterTheQueryIsAskedItToo) {
    Fixture f;
    DUVCContext* context = f.world.ask("#collect([], likes(:who, tea), [], {tmo = 2})");
    BUXFSnoozeMS(200);
    ProcessorsScript* provider = ProcessorsScript::script("likes", {{"likes(ann, tea)"}});
    ASSERT_TRUE(f.world.attach(provider));
    std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 1, 5.0);
    EXPECT_EQ(shape(replies), "collect([], likes([ann], tea), [1], {tmo = 2})");
}

TEST(Collector, RepliesThatKeepComingLastUntilTheAskersQueryIsOld) {
    // On the test clock: the query is old after 2.5 + 0.2 s. A reply 0.15 s after the question and
    // then one every 0.3 s against a 2 s idle time-out: the time-out never runs out while they
    // keep coming, and a collection that ignored the replies would end after 2 s with seven rows.
    BUXTTestClock clock;
    Fixture f({.ttl = 2.5f, .grace = 0.2f, .pulse = 50});
    ProcessorsScript* provider = ProcessorsScript::script(
        "n", {{"n(1)"}, {"n(2)"}, {"n(3)"}, {"n(4)"}, {"n(5)"}, {"n(6)"}, {"n(7)"}, {"n(8)"}, {"n(9)"}, {"n(10)"},
              {"n(11)"}, {"n(12)"}, {"n(13)"}, {"n(14)"}, {"n(15)"}});
    provider->mOnCue = true;
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* context = f.world.ask("#collect([], n(:x), :t, {tmo = 2})");
    ASSERT_TRUE(threaded::waitFor([&] { return provider->mAsked.load() == 1; }));
    int step = 0;
    for (; step < 15; ++step) {
        clock.advance(step == 0 ? 0.15 : 0.3);
        f.pulse();
        if (f.pending() == 0) break;
        bool cued = false;
        f.world.onWorker(provider, [&] { cued = provider->cue(); });
        ASSERT_TRUE(cued) << step;
        ASSERT_TRUE(threaded::waitFor([&] { return f.rows() == static_cast<uint64_t>(step + 1); })) << step;
    }
    // Ended by the first pulse after 2.7 s, at 2.85 s: the nine rows that came before, in order.
    EXPECT_EQ(step, 9);
    std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 1, 20.0);
    EXPECT_EQ(shape(replies), "collect([], n([1, 2, 3, 4, 5, 6, 7, 8, 9]), [1, 1, 1, 1, 1, 1, 1, 1, 1], {tmo = 2})");
    clock.advance(1.0);
    f.pulse();
    f.world.settle({f.collector});
    EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 1u);
    // The provider heard that the sub-query ended.
    f.world.settle({provider});
    EXPECT_EQ(provider->mScrapped.load(), 1);
}

TEST(Collector, TheIdleTimeOutOption) {
    // On the test clock: the collection ends at the first pulse after the idle time-out.
    BUXTTestClock clock;
    Fixture f;
    ProcessorsScript* provider = ProcessorsScript::script("n", {{"n(1)"}});
    ASSERT_TRUE(f.world.attach(provider));
    struct Case {
        const char* question;
        double before;  // still collecting after this long
        double after;   // answered after this long
    } cases[] = {
        {"#collect([], n(:x), :t, {tmo = 2})", 1.9, 2.1},
        // A value that is not a number is the default, half a second.
        {"#collect([], n(:x), :t, {tmo = soon})", 0.4, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        DUVCContext* context = f.world.ask(c.question);
        ASSERT_TRUE(threaded::waitFor([&] { return f.rows() == 1u; }));
        clock.advance(c.before);
        f.pulse();
        EXPECT_EQ(f.pending(), 1u);
        clock.advance(c.after - c.before);
        f.pulse();
        EXPECT_EQ(f.pending(), 0u);
        std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 1, 20.0);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(shape(replies).rfind("collect([], n([1]), [1], {tmo = ", 0), 0u) << shape(replies);
    }
}

TEST(Collector, CollectionsOfOneLabelConsumeItOnce) {
    Fixture f;
    f.world.provide("likes");
    ProcessorsScript* provider = ProcessorsScript::script("likes", {{"likes(ann, tea)"}});
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* first = f.world.ask("#collect([], likes(:who, tea), :t, {tmo = 0.4})");
    DUVCContext* second = f.world.ask("#collect([], likes(ann, :what), :t, {tmo = 0.4})");
    f.world.settle({f.collector});
    EXPECT_EQ(show(f.count("likes")), "2");
    EXPECT_EQ(shape(awaitReplies(f.world, first, 1)), "collect([], likes([ann], tea), [1], {tmo = 0.400000})");
    EXPECT_EQ(shape(awaitReplies(f.world, second, 1)), "collect([], likes(ann, [tea]), [1], {tmo = 0.400000})");
    f.world.settle({f.collector});
    EXPECT_EQ(show(f.count("likes")), "0");
    EXPECT_EQ(f.world.probe()->shiftsOf("likes"), "+2-2");
}

TEST(Collector, AScrapEndsTheCollectionWithoutAnAnswer) {
    Fixture f;
    ProcessorsScript* provider = ProcessorsScript::script("n", {{"n(1)"}, {"n(2)"}}, 400);
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* context = f.world.ask("#collect([], n(:x), :t, {tmo = 3})");
    f.world.settle({f.collector, provider});
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(1);
    awaiting->append(context);
    ASSERT_TRUE(f.world.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("collect"), awaiting),
                                                    f.world.probe()->guid()));
    f.world.settle({f.collector});
    f.world.settle({provider});
    EXPECT_EQ(show(f.count("n")), "0");
    EXPECT_EQ(provider->mScrapped.load(), 1);
    BUXFSnoozeMS(600);
    EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 0u);
}

TEST(Collector, BuiltInPatternsAreCalledInPlace) {
    Fixture f;
    DUVCContext* context = f.world.ask("#collect([primitive], add(1, 2, :x), :t)");
    EXPECT_EQ(shape(awaitReplies(f.world, context, 1)), "collect([primitive], add(1, 2, [3]), [1])");
    EXPECT_EQ(f.pending(), 0u);
}

TEST(Collector, RefusedQueriesSaySo) {
    struct Case {
        const char* question;
        const char* printed;
    };
    const Case cases[] = {
        {"#collect([], n(:x))", "collect : sorry, expecting 3 terms.\n"},
        // Five terms could only be answered with an empty slot.
        {"#collect([], n(:x), :t, {tmo = 1}, more)", "collect : sorry, expecting 3 terms.\n"},
        {"#collect(none, n(:x), :t)", "collect : sorry, terms mistmatched.\n"},
        {"#collect([], n, :t)", "collect : sorry, terms mistmatched.\n"},
        {"#collect([], n(:x), 0.5)", "collect : sorry, terms mistmatched.\n"},
        {"#collect([primitive], no.such(:x), :t)", "collect : sorry, no.such isn't a known primitive\n"},
        {"#collect([primitive], add(a, :y), :t)", "collect : malformed predicate add(a, :y)\n"},
    };
    Fixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        testing::internal::CaptureStdout();
        DUVCContext* context = f.world.ask(c.question);
        f.world.settle({f.collector});
        BUXFConsoleFlush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 0u);
    }
    EXPECT_EQ(f.pending(), 0u);
}

TEST(Collector, IsNeitherFrozenNorSaved) {
    DUVCCollector* collector = DUVCCollector::collectorWithLabel_andAlias(str("collect"), str("c"));
    ASSERT_TRUE(collector);
    EXPECT_FALSE(collector->encodable());
    EXPECT_TRUE(collector->onSavingKnowledge(nullptr));
    EXPECT_EQ(show(collector->alias()), "c");
}
