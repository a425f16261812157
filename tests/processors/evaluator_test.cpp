// The evaluator: every answer to a pattern passed on, wrapped, as it arrives.
#include <gtest/gtest.h>

#include <string>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/toolbox.h"
#include "processors/processors_support.h"
#include "reasoning/elementals/evaluator.h"
#include "reasoning/terms/builders.h"

using namespace holders;
using processors::awaitReplies;

namespace {

// Each test puts a #eval question to one evaluator and reads the wrapped answers back at the
// world's probe. The constructor attaches the evaluator and then makes the probe a consumer of
// "eval", which has to happen before a question is asked. A scripted provider supplies the raw
// answers, and pending() tells whether an evaluation is still open. The world is declared before
// the evaluator pointer and is built first, because the constructor body attaches the evaluator to
// it.
struct EvaluatorFixture {
    EvaluatorFixture() : world({.ttl = 15.0f, .grace = 0.5f, .pulse = 50}) {
        evaluator = DUVCEvaluator::evaluatorWithLabel_andAlias(str("eval"), nullptr);
        EXPECT_TRUE(world.ok() && evaluator && world.attach(evaluator));
        world.consume("eval");
    }
    // The count is read on the evaluator's own worker, so it cannot race with a query being added
    // or dropped. The lambda writes to a local by reference, which relies on onWorker returning
    // only after the lambda has run.
    uint64_t pending() {
        uint64_t n = 0;
        world.onWorker(evaluator, [&] { n = evaluator->pendingQueries()->count(); });
        return n;
    }
    World world;
    DUVCEvaluator* evaluator = nullptr;
};

}  // namespace

TEST(Evaluator, PassesEachReplyOnAsItComes) {
    EvaluatorFixture f;
    ProcessorsScript* provider = ProcessorsScript::script(
        "n", {{"n(1)", "n(2)"}, {"n(3)", "n(4)", "n(5)", "n(6)", "n(7)", "n(8)", "n(9)", "n(10)"}, {"n(11) := 0.4"}},
        50);
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* context = f.world.ask("#eval([], n(:x))");
    // In the printed shape "/" separates replies and "|" separates the statements of one reply.
    // The provider's batches of 2, 8 and 1 statements must therefore come out as three replies
    // with 1, 7 and 0 bars. The value of n(11) moves outside the wrapping and prints as 0.40.
    EXPECT_EQ(shape(awaitReplies(f.world, context, 3)),
              "eval([], n(1))|eval([], n(2))/eval([], n(3))|eval([], n(4))|eval([], n(5))|eval([], n(6))|"
              "eval([], n(7))|eval([], n(8))|eval([], n(9))|eval([], n(10))/eval([], n(11)) := 0.40");
    // The evaluation ends silently after the idle time-out.
    for (int i = 0; i < 100 && f.pending(); ++i) BUXFSnoozeMS(20);
    EXPECT_EQ(f.pending(), 0u);
    // Still three replies after the time-out, so ending the evaluation sends no closing reply of
    // its own.
    EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 3u);
}

TEST(Evaluator, AnswerShapes) {
    struct Case {
        std::vector<const char*> facts;
        const char* question;
        const char* answers;
    };
    // The rows show what is kept in the wrapping: the options frame comes back as the third term,
    // with 0.2 printed as 0.200000, while a pattern written as a list comes back in functor form.
    const Case cases[] = {
        {{"likes(ann, tea) := 0.8"}, "#eval([], likes(:who, tea))", "eval([], likes(ann, tea)) := 0.80"},
        {{"likes(ann, tea)"}, "#eval([], likes(:who, tea), {tmo = 0.2})", "eval([], likes(ann, tea), {tmo = 0.200000})"},
        {{"likes(ann, tea)"}, "#eval([], [likes, [:who, tea]])", "eval([], likes(ann, tea))"},
        // No filter: a negated pattern's answers keep their own values.
        {{"likes(ann, tea) := 0.25"}, "#eval([negate], likes(:who, tea))", "eval([negate], likes(ann, tea)) := 0.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        // A new world for each row keeps the "likes" provider of an earlier row from answering the
        // next question.
        EvaluatorFixture f;
        ProcessorsScript* provider = ProcessorsScript::script("likes", {c.facts});
        ASSERT_TRUE(f.world.attach(provider));
        DUVCContext* context = f.world.ask(c.question);
        EXPECT_EQ(shape(awaitReplies(f.world, context, 1)), c.answers);
    }
}

TEST(Evaluator, RepliesOfItsOwnLabelAreNotPassedOn) {
    EvaluatorFixture f;
    // The pause of 800 between the two batches leaves room to slip the test's own reply in
    // between; the order expected at the end depends on it.
    ProcessorsScript* provider = ProcessorsScript::script("n", {{"n(1)"}, {"n(2)"}}, 800);
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* context = f.world.ask("#eval([], n(:x), {tmo = 2})");
    ASSERT_EQ(awaitReplies(f.world, context, 1).size(), 1u);
    // A reply of the evaluator's label under the pending context reaches the probe (a consumer
    // of that label) but is not wrapped again.
    DUVCReply* own = DUVCReply::replyWithLabel_statement_context_andTTL(str("eval"), statement("eval([], n(9))"),
                                                                        context, 5.0f);
    ASSERT_TRUE(f.world.substrate()->answers_source(own, f.world.probe()->guid()));
    std::vector<DUVCReply*> replies = awaitReplies(f.world, context, 3);
    // The middle reply has no {tmo = 2}, unlike its neighbours, which shows that it came straight
    // from the test. Had the evaluator wrapped it, a further eval(...) around eval([], n(9)) would
    // appear.
    EXPECT_EQ(shape(replies), "eval([], n(1), {tmo = 2})/eval([], n(9))/eval([], n(2), {tmo = 2})");
}

TEST(Evaluator, BuiltInPatternsAreCalledInPlace) {
    EvaluatorFixture f;
    // No provider is attached here, so the 3 bound to :x can only come from the evaluator calling
    // add itself.
    DUVCContext* context = f.world.ask("#eval([primitive], add(1, 2, :x))");
    EXPECT_EQ(shape(awaitReplies(f.world, context, 1)), "eval([primitive], add(1, 2, 3))");
    EXPECT_EQ(f.pending(), 0u);
}

TEST(Evaluator, RefusedQueriesSaySo) {
    struct Case {
        const char* question;
        const char* printed;
    };
    // Besides the number of terms, the rows cover flags that are not a list, a pattern that is a
    // bare atom or a list holding only a label, and a primitive that does not exist.
    const Case cases[] = {
        {"#eval([])", "eval : sorry, expecting 3 terms.\n"},
        // Four terms could only be answered with an empty slot.
        {"#eval([], n(:x), {tmo = 1}, more)", "eval : sorry, expecting 3 terms.\n"},
        {"#eval(none, n(:x))", "eval : sorry, terms mistmatched.\n"},
        {"#eval([], n)", "eval : sorry, terms mistmatched.\n"},
        {"#eval([], [n])", "eval : sorry, terms mistmatched.\n"},
        {"#eval([primitive], no.such(:x))", "eval : sorry, no.such isn't a known primitive\n"},
    };
    EvaluatorFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        testing::internal::CaptureStdout();
        DUVCContext* context = f.world.ask(c.question);
        // Order matters: the evaluator has to be done with the query before the console is
        // flushed, and the flush has to come before the captured text is read, or the message
        // could be missed.
        f.world.settle({f.evaluator});
        BUXFConsoleFlush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 0u);
    }
    // One fixture serves all rows, so a refused query left pending by any of them would show up
    // here.
    EXPECT_EQ(f.pending(), 0u);
}

TEST(Evaluator, AScrapEndsTheEvaluationAndItsSubQuery) {
    EvaluatorFixture f;
    f.world.provide("n");
    ProcessorsScript* provider = ProcessorsScript::script("n", {{"n(1)"}, {"n(2)"}}, 400);
    ASSERT_TRUE(f.world.attach(provider));
    DUVCContext* context = f.world.ask("#eval([], n(:x), {tmo = 3})");
    ASSERT_EQ(awaitReplies(f.world, context, 1).size(), 1u);
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(1);
    awaiting->append(context);
    ASSERT_TRUE(f.world.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("eval"), awaiting),
                                                    f.world.probe()->guid()));
    // The evaluator is settled first because it has to handle the scrap before the provider can be
    // told to stop; only then is it worth waiting for the provider.
    f.world.settle({f.evaluator});
    f.world.settle({provider});
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_EQ(provider->mScrapped.load(), 1);
    // The probe's record for "n" shows a gain and then an equal loss, so what the evaluation
    // registered for its sub-query was taken back.
    EXPECT_EQ(f.world.probe()->shiftsOf("n"), "+2-2");
    // The wait outlasts the provider's step of 400, so an n(2) that was still sent would have
    // arrived and raised the count to 2.
    BUXFSnoozeMS(600);
    EXPECT_EQ(f.world.probe()->repliesFor(context).size(), 1u);
}
