// The inferrer as an elemental on a running substrate: questions pending until revoked, the labels
// they consume, providers joining while they are pending.
#include <gtest/gtest.h>

#include <vector>

#include "active/work_tally.h"
#include "bux/toolbox.h"
#include "world.h"

using namespace solvertest;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

TEST(Inferrer, QuestionsArePendingUntilRevoked) {
    World world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load("likes { (ann, bob); }\n"));
    SolverTestQuestioner* questioner = world.questioner();
    DUVCContext* context = world.ask("#likes(ann, :x)");
    EXPECT_THAT(world.answers(context, 1, true), ElementsAre("( bob ) := 1.00"));
    world.settle(questioner);
    EXPECT_EQ(questioner->questions()->prototypes()->count(), 1u);
    EXPECT_EQ(questioner->contexts()->count(), 1u);
    // a revoke for a context never derived changes nothing
    world.revoke(DUVCContext::context());
    EXPECT_EQ(questioner->revokings(), 0);
    EXPECT_EQ(questioner->contexts()->count(), 1u);
    world.revoke(context);
    EXPECT_EQ(questioner->revokings(), 1);
    EXPECT_EQ(questioner->contexts()->count(), 0u);
    EXPECT_EQ(questioner->questions()->prototypes()->count(), 0u);
    // Its label stays consumed until the next question (below).
    EXPECT_EQ(questioner->countForLabel(BUXCString::stringWithChars("likes")), 1u);
}

// The labels of the last question stay consumed until the next one has been added: a run of
// questions about the same labels joins their consumer groups once (the providers are told once),
// and a question that no longer asks a label lets it go, never one it still asks.
TEST(Inferrer, KeepsConsumingTheLabelsOfTheLastQuestionUntilTheNext) {
    World world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load("likes { (ann, bob); }\nknows { (ann, dan); }\n"));
    SolverTestQuestioner* questioner = world.questioner();
    SolverTestProvider* likes = SolverTestProvider::providerWithLabel("likes");
    SolverTestProvider* knows = SolverTestProvider::providerWithLabel("knows");
    ASSERT_TRUE(likes && world.substrate()->attach_async(likes, false));
    ASSERT_TRUE(knows && world.substrate()->attach_async(knows, false));
    struct Step {
        const char* mQuestion;
        std::vector<std::string> mAnswers;
        const char* mLikesShifts;  // the consumers told of so far
        const char* mKnowsShifts;
        uint64_t mLikes, mKnows;  // the labels' counts once the question is revoked
    };
    const Step steps[] = {
        {"#likes(ann, :x)", {"( bob ) := 1.00"}, "+", "", 1, 0},
        {"#likes(ann, :y)", {"( bob ) := 1.00"}, "+", "", 1, 0},
        {"#likes(:a, bob)", {"( ann ) := 1.00"}, "+", "", 1, 0},
        {"#likes(ann, :x), #knows(ann, :y)", {"( bob , dan ) := 1.00"}, "+", "+", 1, 1},
        {"#knows(ann, :y)", {"( dan ) := 1.00"}, "+-", "+", 0, 1},
        {"#knows(ann, :y), #likes(ann, :x)", {"( dan , bob ) := 1.00"}, "+-+", "+", 1, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mQuestion);
        DUVCContext* context = world.ask(step.mQuestion);
        EXPECT_EQ(world.answers(context, step.mAnswers.size(), true), step.mAnswers);
        world.settle(questioner);
        world.revoke(context);
        world.settle(questioner);
        world.settle(likes);
        world.settle(knows);
        EXPECT_EQ(likes->consumerShifts(), step.mLikesShifts);
        EXPECT_EQ(knows->consumerShifts(), step.mKnowsShifts);
        EXPECT_EQ(questioner->countForLabel(BUXCString::stringWithChars("likes")), step.mLikes);
        EXPECT_EQ(questioner->countForLabel(BUXCString::stringWithChars("knows")), step.mKnows);
    }
}

// Letting go of the labels only the question before asked is what that question left, not work of
// the next one: it is counted on no work tally. The console settles a question when its tally is
// done, and a provider of those labels may still be busy with the question before (dropping its
// records after a give-up) long past the next question's time to live.
TEST(Inferrer, LetsGoOfTheLabelsOfTheQuestionBeforeOnNoQuestionsWork) {
    World world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load("likes { (ann, bob); }\nknows { (ann, dan); }\n"));
    SolverTestQuestioner* questioner = world.questioner();
    SolverTestProvider* likes = SolverTestProvider::providerWithLabel("likes");
    ASSERT_TRUE(likes && world.substrate()->attach_async(likes, false));
    DUVCContext* first = world.ask("#likes(ann, :x)");
    EXPECT_THAT(world.answers(first, 1, true), ElementsAre("( bob ) := 1.00"));
    world.revoke(first);
    world.settle(questioner);
    world.settle(likes);
    EXPECT_EQ(likes->consumerShifts(), "+");
    // The next question, asked under a tally as the console asks it.
    BUXTRef<TUJCWorkTally> tally = BUXTRef<TUJCWorkTally>::retain(TUJCWorkTally::tally());
    ASSERT_TRUE(tally);
    DUVCContext* context = nullptr;
    {
        TUJTWorkScope scope(tally.get());
        context = world.ask("#knows(ann, :y)");
    }
    EXPECT_THAT(world.answers(context, 1, true), ElementsAre("( dan ) := 1.00"));
    world.settle(questioner);
    world.settle(likes);
    EXPECT_EQ(likes->consumerShifts(), "+-");
    EXPECT_EQ(likes->leavingTallies(), std::vector<const void*>{nullptr});
    const double until = waitClock() + 5;
    while (!tally->done() && waitClock() < until) BUXFSnoozeMS(2);
    EXPECT_TRUE(tally->done());
    world.revoke(context);
}

// A holder of the label that joins while a question is pending is asked too; the holder that
// has answered already is not asked again, so its answer is not concluded a second time.
TEST(Inferrer, AProviderJoiningIsAskedAloneWhatIsPending) {
    World world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load("p { (a) := 0.5; }\n"));
    SolverTestQuestioner* questioner = world.questioner();
    DUVCContext* context = world.ask("#p(:x)");
    EXPECT_THAT(world.answers(context, 1, true), ElementsAre("( a ) := 0.50"));
    ASSERT_TRUE(world.load("p { (a) := 0.9; }\n"));
    EXPECT_THAT(world.answers(context, 2, true), UnorderedElementsAre("( a ) := 0.50", "( a ) := 0.90"));
    world.settle(questioner);
    std::vector<std::string> concluded;
    for (auto& statement : questioner->conclusionsFor(context)) concluded.push_back(answerLine(statement.get()));
    EXPECT_THAT(concluded, ElementsAre("( a ) := 0.50", "( a ) := 0.90"));
}

TEST(Inferrer, MalformedAndFailingQuestionsAreNotKept) {
    World world;
    ASSERT_TRUE(world.ok());
    SolverTestQuestioner* questioner = world.questioner();
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, DUVCContext::context(),
                                                                  BUXCString::stringWithChars("not a question"));
    world.substrate()->message_target(bleep, questioner->guid());
    world.settle(questioner);
    EXPECT_EQ(questioner->questions()->prototypes()->count(), 0u);
    EXPECT_EQ(questioner->revokings(), 0);
    // a question that ends at once is published, dropped and revoked while the bleep is handled
    // (no variables: the answer it had when the first premise failed is shown, truth 0)
    world.substrate()->registerPrimitive_withLabel(
        [](DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t*) -> uint32_t {
            r->append(DUVCStatement::statementWithLabel_terms_andValue(p->label(), p->terms(), 0.0f));
            return 0;
        },
        BUXCString::stringWithChars("test.never"));
    DUVCContext* context = world.ask("test.never(1)");
    EXPECT_THAT(world.answers(context, 1, false), ElementsAre("(  ) := 0.00"));
    EXPECT_EQ(questioner->revokings(), 1);
    EXPECT_EQ(questioner->contexts()->count(), 0u);
}
