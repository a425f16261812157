// The collector: every answer to a pattern gathered into one statement after an idle time-out.
#include <gtest/gtest.h>

#include <string>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/toolbox.h"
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
    // The query is old after 2.5 + 0.2 s. Fifteen replies 0.3 s apart (the last at 4.2 s) against
    // a 2 s idle time-out: the time-out never runs out while they keep coming, even when a busy
    // machine delays one by well over a second, and it would end a collection that ignored the
    // replies after 2 s.
    Fixture f({.ttl = 2.5f, .grace = 0.2f, .pulse = 50});
    ProcessorsScript* provider = ProcessorsScript::script(
        "n", {{"n(1)"}, {"n(2)"}, {"n(3)"}, {"n(4)"}, {"n(5)"}, {"n(6)"}, {"n(7)"}, {"n(8)"}, {"n(9)"}, {"n(10)"},
              {"n(11)"}, {"n(12)"}, {"n(13)"}, {"n(14)"}, {"n(15)"}},
        300);
    ASSERT_TRUE(f.world.attach(provider));
    double start = BUXFNowInS();
    DUVCContext* context = f.world.ask("#collect([], n(:x), :t, {tmo = 2})");
    std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 1, 8.0);
    double elapsed = BUXFNowInS() - start;
    ASSERT_EQ(replies.size(), 1u);
    // Neither at the idle time-out nor when the replies end (4.2 s) or time out after them.
    EXPECT_GE(elapsed, 2.7);
    EXPECT_LT(elapsed, 4.0);
    // The rows that came in time (9 or 10 unless the machine is very busy), in order.
    std::string answer = shape(replies);
    EXPECT_EQ(answer.rfind("collect([], n([1, 2, 3", 0), 0u) << answer;
    BUXFSnoozeMS(300);
    EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 1u);
    // The provider heard that the sub-query ended.
    f.world.settle({provider});
    EXPECT_EQ(provider->mScrapped.load(), 1);
}

TEST(Collector, TheIdleTimeOutOption) {
    Fixture f;
    ProcessorsScript* provider = ProcessorsScript::script("n", {{"n(1)"}});
    ASSERT_TRUE(f.world.attach(provider));
    double start = BUXFNowInS();
    DUVCContext* slow = f.world.ask("#collect([], n(:x), :t, {tmo = 2})");
    std::vector<DUVCReply*> replies = awaitReplies(f.world, slow, 1, 5.0);
    EXPECT_GE(BUXFNowInS() - start, 2.0);
    EXPECT_EQ(shape(replies), "collect([], n([1]), [1], {tmo = 2})");
    // A value that is not a number is the default.
    start = BUXFNowInS();
    DUVCContext* other = f.world.ask("#collect([], n(:x), :t, {tmo = soon})");
    replies = awaitReplies(f.world, other, 1, 5.0);
    EXPECT_LT(BUXFNowInS() - start, 1.6);
    EXPECT_EQ(replies.size(), 1u);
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
