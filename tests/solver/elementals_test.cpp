// The reasoner and the observer as elementals on a running substrate (the inferrer: inferrer_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstdio>
#include <cstdlib>

#include "bux/toolbox.h"
#include "reasoning/solver/goal_solving.h"
#include "world.h"

using namespace solvertest;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

namespace {

std::vector<std::string> ask(World& world, const char* question, size_t expected) {
    DUVCContext* context = world.ask(question);
    std::vector<std::string> got = world.answers(context, expected, true);
    world.revoke(context);
    return got;
}

}  // namespace

TEST(Reasoner, AnswersFromItsOwnStatementsInBatches) {
    World world;
    ASSERT_TRUE(world.ok());
    world.observe("n");
    std::string text = "n {class = DUVCBFSolver} {\n";
    for (int i = 0; i < 20; ++i) text += "(" + std::to_string(i) + ");\n";
    ASSERT_TRUE(world.load(text + "}\n"));
    EXPECT_EQ(ask(world, "#n(:x)", 20).size(), 20u);
    double until = waitClock() + 5;
    while (world.observer()->replySizes().size() < 3 && waitClock() < until) BUXFSnoozeMS(2);
    EXPECT_THAT(world.observer()->replySizes(), ElementsAre(8u, 8u, 4u));
}

TEST(Reasoner, InstantiatesStatementsWithVariables) {
    World world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load("fact {class = DUVCBFSolver} {\n(:X, 1);\n}\n"));
    EXPECT_THAT(ask(world, "#fact(5, :y)", 1), ElementsAre("( 1 ) := 1.00"));
}

TEST(Reasoner, RepliesAreTriggersUnlessSaidOtherwise) {
    for (bool triggers : {true, false}) {
        SCOPED_TRACE(triggers);
        World world;
        ASSERT_TRUE(world.ok());
        world.observe("alarm");
        std::string text = "smoke { (kitchen); }\nalarm {replies.are.triggers = ";
        text += triggers ? "yes" : "no";
        text += "} {\n    (:room) :- @smoke(:room);\n}\n";
        ASSERT_TRUE(world.load(text));
        EXPECT_THAT(ask(world, "#smoke(:r)", 1), ElementsAre("( kitchen ) := 1.00"));
        BUXFSnoozeMS(200);
        if (triggers)
            EXPECT_THAT(world.observer()->published(), ElementsAre("alarm(kitchen) := 1.00"));
        else
            EXPECT_TRUE(world.observer()->published().empty());
    }
}

// A recursive rule asks itself; an observer of its label still sees every one of those queries.
TEST(Solver, AnObservedRecursiveRuleAsksItselfThroughTheSubstrate) {
    World world;
    ASSERT_TRUE(world.ok());
    world.observe("ancestor");
    ASSERT_TRUE(world.load(
        "parent { (a0, a1); (a1, a2); (a2, a3); }\n"
        "ancestor {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n}\n"));
    EXPECT_THAT(ask(world, "#ancestor(a0, :y)", 3),
                UnorderedElementsAre("( a1 ) := 1.00", "( a2 ) := 1.00", "( a3 ) := 1.00"));
    // The question's query, then ancestor(a1, :y), ancestor(a2, :y) and ancestor(a3, :y).
    double until = waitClock() + 5;
    while (world.observer()->queries() < 4 && waitClock() < until) BUXFSnoozeMS(2);
    BUXFSnoozeMS(50);
    EXPECT_EQ(world.observer()->queries(), 4);
}

// Answers of a recursive rule over a long chain climb its levels; a question revoked while they
// climb takes none after its revoke, and the same question asked again gets every answer with the
// least truth along its path.
TEST(Solver, AQuestionRevokedWhileItsAnswersClimbLeavesNothingBehind) {
    World world;
    ASSERT_TRUE(world.ok());
    constexpr int kChain = 400;
    auto truth = [](int i) { return i == 37 ? 0.8 : i == 100 ? 0.5 : 1.0; };  // of parent(p<i>, p<i+1>)
    std::string text = "parent {index = 0} {\n";
    for (int i = 0; i + 1 < kChain; ++i)
        text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ") := " + std::to_string(truth(i)) + ";\n";
    text += "}\nancestor {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n}\n";
    ASSERT_TRUE(world.load(text));
    std::vector<std::string> want;
    double least = 1.0;
    for (int k = 1; k < kChain; ++k) {
        least = std::min(least, truth(k - 1));
        char line[64];
        std::snprintf(line, sizeof line, "( p%d ) := %.2f", k, least);
        want.push_back(line);
    }
    SolverTestQuestioner* questioner = world.questioner();
    DUVCContext* first = world.ask("#ancestor(p0, :y)");
    double until = waitClock() + 10;
    while (questioner->conclusionsFor(first).empty() && waitClock() < until) BUXFSnoozeMS(1);
    world.revoke(first);
    size_t taken = questioner->conclusionsFor(first).size();
    EXPECT_GT(taken, 0u);
    DUVCContext* second = world.ask("#ancestor(p0, :y)");
    std::vector<std::string> got = world.answers(second, want.size(), true);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    world.revoke(second);
    EXPECT_EQ(questioner->conclusionsFor(first).size(), taken);
}

// A right recursion answered in place concludes one answer per level, and the question's
// answers go out together (a batch at a time, the rest once the chain is done): whatever the
// chain's length around a batch's size, the questioner gets every answer once, in the order the
// levels concluded them.
TEST(Solver, ARecursionsAnswersGoneTogetherArriveOnceInOrder) {
    for (int chain : {3, 64, 65, 66, 300}) {
        SCOPED_TRACE(chain);
        World world;
        ASSERT_TRUE(world.ok());
        std::string text = "parent {index = 0} {\n";
        for (int i = 0; i + 1 < chain; ++i)
            text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
        text += "}\nancestor {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n}\n";
        ASSERT_TRUE(world.load(text));
        DUVCContext* context = world.ask("#ancestor(p0, :y)");
        ASSERT_EQ(world.answers(context, chain - 1, true).size(), size_t(chain - 1));
        std::vector<std::string> got, want;
        for (auto& statement : world.questioner()->conclusionsFor(context)) got.push_back(answerLine(statement.get()));
        for (int i = 1; i < chain; ++i) want.push_back("( p" + std::to_string(i) + " ) := 1.00");
        EXPECT_EQ(got, want);
        world.revoke(context);
    }
}

// A question over a recursive rule ends: its records withdraw their pending sub-queries, the
// rule's own among them and those its fact holder was asked by a call. The substrate counts the
// same contexts withdrawn whether the rule's label or the holder's has an observer, another
// provider (from the start, or joining once the answers are in) or neither; an observer or another
// provider hears them all; and no record is left behind. A chain of a few records goes in one
// turn, a longer one a piece at a time on the solver's turns.
TEST(Solver, AQuestionsEndWithdrawsTheSameWhoeverHearsItsRule) {
    for (const uint64_t kChain : {uint64_t(40), uint64_t(2 * kDUVBFSolverDropPiece + 7)}) {
        SCOPED_TRACE(kChain);
        std::string text = "parent {index = 0} {\n";
        for (uint64_t i = 0; i + 1 < kChain; ++i)
            text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
        text += "}\nancestor {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n}\n";
        enum class Listener { kNone, kObserver, kProvider, kLateObserver, kLateProvider };
        struct Case {
            Listener mListener;
            const char* mLabel;
            uint64_t mHears;  // the contexts the listener is withdrawn
        };
        // Every level asks its own label once (the last level's goes unasked) and the holder's twice.
        const std::pair<Case, const char*> cases[] = {
            {{Listener::kNone, "ancestor", 0}, "nobody else"},
            {{Listener::kObserver, "ancestor", kChain}, "an observer of the rule"},
            {{Listener::kProvider, "ancestor", kChain}, "another provider of the rule"},
            {{Listener::kObserver, "parent", 2 * kChain}, "an observer of the holder"},
            {{Listener::kProvider, "parent", 2 * kChain}, "another provider of the holder"},
            {{Listener::kLateObserver, "parent", 2 * kChain}, "an observer of the holder joining late"},
            {{Listener::kLateProvider, "parent", 2 * kChain}, "a provider of the holder joining late"}};
        std::vector<uint64_t> withdrawn;
        for (const auto& [each, name] : cases) {
            SCOPED_TRACE(name);
            const Listener listener = each.mListener;
            // Heard by anyone else, the rule's levels hand their answers up one at a time: the long
            // chain would take the square of its length (past its time to live under the
            // sanitizers). Its pieces are shown with the holder's listeners.
            if (kChain > 40 && listener != Listener::kNone && std::string(each.mLabel) == "ancestor") continue;
            World world;
            ASSERT_TRUE(world.ok());
            SolverTestProvider* other = nullptr;
            if (listener == Listener::kObserver) world.observe(each.mLabel);
            if (listener == Listener::kProvider) {
                other = SolverTestProvider::providerWithLabel(each.mLabel);
                ASSERT_TRUE(other && world.substrate()->attach_async(other, false));
            }
            ASSERT_TRUE(world.load(text));
            DUVCContext* context = world.ask("#ancestor(p0, :y)");
            ASSERT_EQ(world.answers(context, kChain - 1, true).size(), size_t{kChain - 1});
            // Asked nothing, it still hears the question's end.
            if (listener == Listener::kLateObserver) world.observe(each.mLabel);
            if (listener == Listener::kLateProvider) {
                // It is asked every pending sub-query of its label, and withdrawn each at the end.
                other = SolverTestProvider::providerWithLabel(each.mLabel);
                ASSERT_TRUE(other && world.substrate()->attach_async(other, false));
                double until = waitClock() + 5;
                while (uint64_t(other->queries()) < each.mHears && waitClock() < until) BUXFSnoozeMS(1);
                EXPECT_EQ(uint64_t(other->queries()), each.mHears);
            }
            // Every worker done with what the answers sent, twice over.
            world.askerRecords();
            world.askerRecords();
            DUVTSubstrateStats before{};
            world.substrate()->queryStats(&before);
            world.revoke(context);
            double until = waitClock() + 5;
            while (world.askerRecords() != 0 && waitClock() < until) BUXFSnoozeMS(1);
            EXPECT_EQ(world.askerRecords(), 0u);
            world.settle(world.observer());
            if (other) world.settle(other);
            DUVTSubstrateStats after{};
            world.substrate()->queryStats(&after);
            withdrawn.push_back(after.mScrapped - before.mScrapped);
            // Of the rule: the question's query and every level's own sub-query but the last level's.
            if (listener == Listener::kObserver || listener == Listener::kLateObserver) {
                EXPECT_EQ(world.observer()->scrapped(), each.mHears);
            }
            if (other) {
                EXPECT_EQ(other->scrapped(), each.mHears);
            }
        }
        EXPECT_THAT(withdrawn, testing::Each(withdrawn.front()));
    }
}

// A question whose sub-queries reach another solver once per answer ends: every record of it
// goes, in that solver as in its own, whether that solver's records are few, each joined by many
// of the sub-queries, or one per sub-query, and whether or not an observer hears its label (it
// then hears each sub-query it heard asked withdrawn once). The same question asked again gets
// the same answers.
TEST(Solver, AQuestionsEndLetsGoOfEveryRecordItMadeInTheSolversItAsked) {
    constexpr int kStudents = 60;
    struct Case {
        int mCourses;
        bool mObserved;
    };
    const Case cases[] = {{3, false}, {3, true}, {kStudents, false}, {kStudents, true}};
    for (const Case& each : cases) {
        SCOPED_TRACE(std::to_string(each.mCourses) + (each.mObserved ? " courses, observed" : " courses"));
        World world;
        ASSERT_TRUE(world.ok());
        std::string text = "takes {index = [0, 1]} {\n";
        for (int i = 0; i < kStudents; ++i)
            for (int k = 0; k < 2; ++k)
                text += "(s" + std::to_string(i) + ", c" + std::to_string((i + k) % each.mCourses) + ");\n";
        text += "}\nlecture {index = 0} {\n";
        for (int j = 0; j < each.mCourses; ++j) text += "(c" + std::to_string(j) + ");\n";
        text += "}\ncourse {\n    (:y) :- #lecture(:y);\n}\nstudent {\n    (:x) :- #takes(:x, :y), #course(:y);\n}\n";
        if (each.mObserved) world.observe("course");
        ASSERT_TRUE(world.load(text));
        DUVCContext* first = world.ask("#student(:x)");
        std::vector<std::string> answers = world.answers(first, kStudents, true);
        ASSERT_EQ(answers.size(), size_t{kStudents});
        EXPECT_GT(world.askerRecords(), 1u);
        world.revoke(first);
        double until = waitClock() + 5;
        while (world.askerRecords() != 0 && waitClock() < until) BUXFSnoozeMS(1);
        EXPECT_EQ(world.askerRecords(), 0u);
        if (each.mObserved) {
            world.settle(world.observer());
            EXPECT_GE(world.observer()->queries(), 2 * kStudents);
            EXPECT_EQ(world.observer()->scrapped(), uint64_t(world.observer()->queries()));
        }
        DUVCContext* second = world.ask("#student(:x)");
        std::vector<std::string> again = world.answers(second, kStudents, true);
        std::sort(answers.begin(), answers.end());
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, answers);
        world.revoke(second);
    }
}

// A solver that becomes a provider of a label once a question's sub-queries of it were asked (of
// a fact holder, by a call) is asked them then, and learns the question they belong to: the two
// sub-queries each level of a recursion asks of the label, the same goal under other variables,
// are solved once by a record of that question. And every record goes with the question.
TEST(Solver, AProviderJoiningLateLearnsTheQuestionOfWhatItIsAsked) {
    constexpr int kChain = 20;
    World world;
    ASSERT_TRUE(world.ok());
    std::string text = "parent {index = 0} {\n";
    for (int i = 0; i + 1 < kChain; ++i)
        text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
    text += "}\nancestor {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n}\n";
    ASSERT_TRUE(world.load(text));
    DUVCContext* context = world.ask("#ancestor(p0, :y)");
    ASSERT_EQ(world.answers(context, kChain - 1, true).size(), size_t{kChain - 1});
    uint64_t before = world.askerRecords();
    ASSERT_TRUE(world.load("parent {\n    (:x, :y) :- #step(:x, :y);\n}\n"));
    // One record per level's pair (kChain levels), where one per sub-query would be twice as many.
    double until = waitClock() + 5;
    while (world.askerRecords() < before + kChain && waitClock() < until) BUXFSnoozeMS(1);
    BUXFSnoozeMS(50);
    EXPECT_EQ(world.askerRecords() - before, uint64_t{kChain});
    world.revoke(context);
    until = waitClock() + 5;
    while (world.askerRecords() != 0 && waitClock() < until) BUXFSnoozeMS(1);
    EXPECT_EQ(world.askerRecords(), 0u);
}

TEST(Observer, KeepsEachLabelOnceAndStopsWhenRemoved) {
    World world;
    ASSERT_TRUE(world.ok());
    SolverTestObserver* observer = world.observer();
    BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(3);
    labels->append(BUXCString::stringWithChars("x"));
    labels->append(BUXCString::stringWithChars("likes"));
    labels->append(BUXCString::stringWithChars("hates"));
    world.substrate()->message_target(
        DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(kDUVBleepApplication, kDUVBleepAdd, 1), nullptr, labels), observer->guid());
    world.observe("likes");
    world.settle(observer);
    ASSERT_EQ(observer->labels()->count(), 2u);
    EXPECT_TRUE(observer->verifyLabel(BUXCString::stringWithChars("likes")));
    EXPECT_FALSE(observer->verifyLabel(BUXCString::stringWithChars("x")));
    ASSERT_TRUE(world.load("likes { (ann, bob); }\n"));
    ask(world, "#likes(ann, :x)", 1);
    EXPECT_EQ(observer->queries(), 1);
    world.substrate()->message_target(
        DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, nullptr, BUXCString::stringWithChars("likes")),
        observer->guid());
    // a number is no label
    world.substrate()->message_target(
        DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, nullptr, DUVCNumber::numberWithSint(3)),
        observer->guid());
    world.settle(observer);
    EXPECT_EQ(observer->labels()->count(), 1u);
    ask(world, "#likes(ann, :x)", 1);
    EXPECT_EQ(observer->queries(), 1);
}

// A rule's sub-queries of one label travel together, and the fact holder's replies to them,
// only where nobody but the label's providers and the solver hears them: with an observer on the
// label (as /spy is) every query and reply is a message of its own, as before. That holds for a
// join's many sub-queries and for a chain's one per answer alike. The answers are the same
// either way, and every provider takes every query.
TEST(Solver, SubQueriesTravelTogetherOnlyWhereNobodyElseHearsThem) {
    struct Case {
        const char* mName;
        std::string mText;
        const char* mQuestion;
        std::vector<std::string> mAnswers;
        std::vector<std::string> mGoals;  // what the label's providers are asked
        bool mOnePerSet;                  // each demand asks one goal
    };
    std::vector<Case> cases;
    {
        Case join{"join", "a {\n", "#r(:x)", {}, {}, false};
        for (int i = 0; i < 20; ++i) join.mText += "(k" + std::to_string(i) + ");\n";
        join.mText += "}\nb {index = 0} {\n";
        for (int i = 0; i < 20; ++i) join.mText += "(k" + std::to_string(i) + ") := 0.5;\n";
        join.mText += "}\nr {\n    (:x) :- #a(:x), #b(:x);\n}\n";
        for (int i = 0; i < 20; ++i) {
            join.mAnswers.push_back("( k" + std::to_string(i) + " ) := 0.50");
            join.mGoals.push_back("#b(k" + std::to_string(i) + ")");
        }
        cases.push_back(join);
    }
    {
        Case chain{"left-recursive chain", "b {index = 0} {\n", "#c(p0, :y)", {}, {}, true};
        for (int i = 0; i < 5; ++i)
            chain.mText += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
        chain.mText += "}\nc {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #c(:x, :z), #b(:z, :y);\n}\n";
        for (int i = 1; i <= 5; ++i) chain.mAnswers.push_back("( p" + std::to_string(i) + " ) := 1.00");
        for (int i = 0; i <= 5; ++i) chain.mGoals.push_back("#b(p" + std::to_string(i) + ", :y)");
        cases.push_back(chain);
    }
    for (const Case& c : cases) {
        for (bool observed : {false, true}) {
            SCOPED_TRACE(std::string(c.mName) + (observed ? ", observed" : ", unobserved"));
            World world;
            ASSERT_TRUE(world.ok());
            ASSERT_TRUE(world.load(c.mText));
            SolverTestProvider* probe = SolverTestProvider::providerWithLabel("b");
            ASSERT_TRUE(probe && world.substrate()->attach_async(probe, false));
            if (observed) world.observe("b");
            std::vector<std::string> got = ask(world, c.mQuestion, c.mAnswers.size());
            std::vector<std::string> expected = c.mAnswers;
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected);
            world.settle(probe);
            const int n = static_cast<int>(c.mGoals.size());
            EXPECT_EQ(probe->queries(), n);
            std::vector<std::string> goals = probe->goals();
            std::vector<std::string> asked = c.mGoals;
            std::sort(goals.begin(), goals.end());
            std::sort(asked.begin(), asked.end());
            EXPECT_EQ(goals, asked);
            if (observed) {
                EXPECT_EQ(probe->together(), 0);
                EXPECT_EQ(world.observer()->together(), 0);
                EXPECT_EQ(world.observer()->queries(), n);
                EXPECT_EQ(world.observer()->replySizes(), std::vector<size_t>(c.mAnswers.size(), 1u));
            } else if (c.mOnePerSet) {
                EXPECT_EQ(probe->together(), n);
            } else {
                EXPECT_GT(probe->together(), 0);
            }
        }
    }
}

// A fact holder that joins a label while a join's sub-queries to it wait is asked every one of
// them, whether they went out together or one by one, and its answers join the first holder's.
TEST(Solver, AProviderJoiningAJoinIsAskedEverySubQuery) {
    std::string text = "a {\n";
    for (int i = 0; i < 20; ++i) text += "(k" + std::to_string(i) + ");\n";
    text += "}\nb {index = 0} {\n";
    for (int i = 0; i < 20; ++i) text += "(k" + std::to_string(i) + ") := 0.5;\n";
    text += "}\nr {\n    (:x) :- #a(:x), #b(:x);\n}\n";
    std::string later = "b {\n";
    for (int i = 0; i < 20; ++i) later += "(k" + std::to_string(i) + ") := 0.75;\n";
    later += "}\n";
    std::vector<std::string> first;
    std::vector<std::string> both;
    for (int i = 0; i < 20; ++i) {
        first.push_back("( k" + std::to_string(i) + " ) := 0.50");
        both.push_back(first.back());
        both.push_back("( k" + std::to_string(i) + " ) := 0.75");
    }
    std::sort(first.begin(), first.end());
    std::sort(both.begin(), both.end());
    for (bool observed : {false, true}) {
        SCOPED_TRACE(observed ? "observed" : "unobserved");
        World world;
        ASSERT_TRUE(world.ok());
        ASSERT_TRUE(world.load(text));
        if (observed) world.observe("b");
        DUVCContext* context = world.ask("#r(:x)");
        std::vector<std::string> got = world.answers(context, first.size(), true);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, first);
        ASSERT_TRUE(world.load(later));
        got = world.answers(context, both.size(), true);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, both);
        world.revoke(context);
    }
}

namespace {

// The GUID of the (first) provider of the label, or nothing.
BUXCGuid* providerOf(World& world, const char* label) {
    BUXCObjectDeque* guids = BUXCObjectDeque::deque();
    if (!world.substrate()->locate_output(BUXCString::stringWithChars(label), guids)) return nullptr;
    return static_cast<BUXCGuid*>(guids->fetchAtIndex(0));
}

}  // namespace

// A join's solver names as its neighbour the label it asks last, once per answer of the goals
// before it, and only that: not a label also asked earlier, its own, a trigger's, nor one of
// rules that end differently. A rule asking one goal asks it once: it leaves the choice to the
// others (a left recursion's solver then sits beside the holder it asks per answer).
TEST(Solver, AJoinNamesTheLabelItAsksLastAsItsNeighbour) {
    struct Case {
        const char* rules;
        const char* neighbour;  // "" for none
    };
    const Case cases[] = {
        {"(:x) :- #a(:x), #b(:x);", "b"},
        {"(:x) :- #a(:x), #b(:x);\n(:x) :- #c(:x), #b(:x);", "b"},
        {"(:x) :- #a(:x);", ""},
        {"(:x) :- #a(:x), #b(:x);\n(:x) :- #c(:x);", "b"},
        {"(:x, :z) :- #b(:x, :y), #b(:y, :z);", ""},
        {"(:x) :- #b(:x), #a(:x), #b(:x);", ""},
        {"(:x) :- #a(:x), #b(:x);\n(:x) :- #a(:x), #c(:x);", ""},
        {"(:x) :- @a(:x), #b(:x);", ""},
        // A recursion asking one label besides its own names it, whichever way round it asks.
        {"(:x) :- #a(:x), #r(:x);", "a"},
        {"(:x, :y) :- #a(:x, :y);\n(:x, :y) :- #a(:x, :z), #r(:z, :y);", "a"},
        {"(:x, :y) :- #a(:x, :y);\n(:x, :y) :- #r(:x, :z), #a(:z, :y);", "a"},
        // A rule asking one goal names nothing; the left recursion's join names the label it asks
        // per answer.
        {"(:x, :y) :- #a(:x, :y);\n(:x, :y) :- #r(:x, :z), #b(:z, :y);", "b"},
        {"(:x, :y) :- #a(:x, :y);\n(:x, :y) :- @r(:x, :z), #a(:z, :y);", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        World world;
        ASSERT_TRUE(world.ok());
        ASSERT_TRUE(world.load(std::string("r {\n") + c.rules + "\n}\n"));
        BUXCGuid* guid = providerOf(world, "r");
        ASSERT_NE(guid, nullptr);
        auto* solver = static_cast<DUVBElemental*>(world.substrate()->scheduler()->locate(guid));
        ASSERT_NE(solver, nullptr);
        BUXCString* neighbour = solver->neighbourLabel();
        EXPECT_EQ(neighbour ? neighbour->chars() : std::string(), c.neighbour);
    }
}

// The solver of a join and the fact holder of its last goal share a worker, whichever of the two
// the knowledge names first: the holder answers the solver's sub-queries without a wake or a
// message crossing cores. Placed by their counts alone, the joins below (in three orders) would
// rarely all land so.
TEST(Solver, EachJoinSharesAWorkerWithTheHolderOfItsLastGoal) {
    World world;
    ASSERT_TRUE(world.ok());
    std::string text;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        const std::string a = "a" + n + " {\n(k0);\n(k1);\n}\n";
        const std::string b = "b" + n + " {index = 0} {\n(k0) := 0.5;\n(k1);\n}\n";
        const std::string rule = "r" + n + " {\n    (:x) :- #a" + n + "(:x), #b" + n + "(:x);\n}\n";
        text += i % 3 == 0 ? a + b + rule : i % 3 == 1 ? rule + b + a : b + a + rule;
    }
    ASSERT_TRUE(world.load(text));
    TUJCActiveScheduler* scheduler = world.substrate()->scheduler();
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        BUXCGuid* solver = providerOf(world, ("r" + n).c_str());
        BUXCGuid* inner = providerOf(world, ("b" + n).c_str());
        ASSERT_TRUE(solver && inner);
        EXPECT_EQ(scheduler->workerIndexOf(solver), scheduler->workerIndexOf(inner));
    }
    EXPECT_THAT(ask(world, "#r1(:x)", 2), UnorderedElementsAre("( k0 ) := 0.50", "( k1 ) := 1.00"));
}

// A recursion and the fact holder it asks once per answer share a worker, whichever of the two the
// knowledge names first and whichever way round the rule recurses.
TEST(Solver, EachRecursionSharesAWorkerWithTheHolderItAsks) {
    World world;
    ASSERT_TRUE(world.ok());
    std::string text;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        const std::string p = "p" + n + " {\n(k0, k1);\n(k1, k2) := 0.5;\n}\n";
        const std::string left = "(:x, :y) :- #s" + n + "(:x, :z), #p" + n + "(:z, :y);";
        const std::string right = "(:x, :y) :- #p" + n + "(:x, :z), #s" + n + "(:z, :y);";
        const std::string rules =
            "s" + n + " {\n    (:x, :y) :- #p" + n + "(:x, :y);\n    " + (i % 2 ? left : right) + "\n}\n";
        text += i % 3 == 0 ? p + rules : rules + p;
    }
    ASSERT_TRUE(world.load(text));
    TUJCActiveScheduler* scheduler = world.substrate()->scheduler();
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        BUXCGuid* solver = providerOf(world, ("s" + n).c_str());
        BUXCGuid* holder = providerOf(world, ("p" + n).c_str());
        ASSERT_TRUE(solver && holder);
        EXPECT_EQ(scheduler->workerIndexOf(solver), scheduler->workerIndexOf(holder));
    }
    EXPECT_THAT(ask(world, "#s1(k0, :y)", 2), UnorderedElementsAre("( k1 ) := 1.00", "( k2 ) := 0.50"));
    EXPECT_THAT(ask(world, "#s2(k0, :y)", 2), UnorderedElementsAre("( k1 ) := 1.00", "( k2 ) := 0.50"));
}

// Asks a question on two fresh worlds, the first with nobody listening and the second with an
// observer on `observedLabel` (every query and reply of it then a message): both must give the
// same answers and count the same queries and replies, but for up to `shared` checks of one answer
// each that two goals of a record ask alike, asked once while nobody listens and by each goal when
// observed. `prepare(world)` runs after the load, before the observer is added;
// `after(world, observed)` runs once the answers are in.
template <class Prepare, class After>
void expectObservingChangesNothing(const std::string& name, uint32_t threads, const std::string& text,
                                   const char* question, size_t expected, bool hasVariables,
                                   const char* observedLabel, Prepare prepare, After after, uint64_t shared = 0) {
    std::vector<std::string> answers[2];
    DUVTSubstrateStats stats[2] = {};
    for (bool observed : {false, true}) {
        SCOPED_TRACE(name + (observed ? ", observed" : ", unobserved") + ", threads " + std::to_string(threads));
        World world(WorldSetup{threads, 15.0f});
        ASSERT_TRUE(world.ok());
        ASSERT_TRUE(world.load(text));
        prepare(world);
        if (observed) world.observe(observedLabel);
        DUVCContext* context = world.ask(question);
        answers[observed] = world.answers(context, expected, hasVariables);
        std::sort(answers[observed].begin(), answers[observed].end());
        EXPECT_EQ(answers[observed].size(), expected);
        // Every elemental has handled what it was sent, twice over.
        for (int round = 0; round < 2; ++round) world.substrate()->listAll();
        world.substrate()->queryStats(&stats[observed]);
        world.revoke(context);
        after(world, observed);
    }
    SCOPED_TRACE(name + ", threads " + std::to_string(threads));
    EXPECT_EQ(answers[0], answers[1]);
    // The shared checks are asked once where they meet in one record (a call to a holder on the
    // solver's worker asks each): as many fewer queries as replies, at most `shared`.
    ASSERT_LE(stats[0].mQueries, stats[1].mQueries);
    const uint64_t saved = stats[1].mQueries - stats[0].mQueries;
    EXPECT_LE(saved, shared);
    EXPECT_EQ(stats[0].mReplies + saved, stats[1].mReplies);
}

// Where a solver shares its worker with the one fact holder of a label it asks, and nobody else
// hears that label, it asks the holder by a call instead of a message. Nothing shows it: for
// joins, recursions either way round, a holder that answers a miss with nothing or with a value-0
// statement, one that answers from a statement with variables and one whose matches for some keys
// take a walk, the answers and the queries and reply statements counted are those of the same
// question with an observer on the label (every query and reply then a message), on one worker
// and on four.
TEST(Solver, AskingAHolderOnTheSameWorkerChangesNoAnswerNorCount) {
    struct Case {
        const char* mName;
        std::string mText;
        const char* mQuestion;
        size_t mAnswers;
        uint64_t mShared = 0;  // checks two goals of a record ask alike (expectObservingChangesNothing)
    };
    auto facts = [](const char* label, const char* head, int n, const char* tail) {
        std::string text = std::string(label) + " " + head + " {\n";
        for (int i = 0; i < n; ++i) text += "(k" + std::to_string(i) + tail;
        return text + "}\n";
    };
    std::string chain = "b {index = 0} {\n";
    for (int i = 0; i < 30; ++i) chain += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
    chain += "}\n";
    std::string walked = "b {index = 0} {\n";
    // k1 has ten matches, more than a reply holds: answered in a walk.
    for (int i = 0; i < 40; ++i) walked += "(k" + std::to_string(i % 4 == 1 ? 1 : i) + ", v" + std::to_string(i) + ");\n";
    walked += "}\n";
    // Every other key misses, answered with nothing between the hits.
    std::string odd = "b {index = 0} {\n";
    for (int i = 1; i < 20; i += 2) odd += "(k" + std::to_string(i) + ") := 0.5;\n";
    odd += "}\n";
    const std::string join = "r {\n    (:x) :- #a(:x), #b(:x);\n}\n";
    const std::vector<Case> cases = {
        {"join", facts("a", "", 20, ");\n") + facts("b", "{index = 0}", 20, ") := 0.5;\n") + join, "#r(:x)", 20},
        {"left recursion", chain + "c {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #c(:x, :z), #b(:z, :y);\n}\n",
         "#c(p0, :y)", 30},
        {"right recursion", chain + "c {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #b(:x, :z), #c(:z, :y);\n}\n",
         "#c(p0, :y)", 30},
        {"no.match fail", facts("a", "", 20, ");\n") + facts("b", "{index = 0, no.match = fail}", 10, ") := 0.5;\n") + join,
         "#r(:x)", 10},
        {"misses", facts("a", "", 20, ");\n") + odd + join, "#r(:x)", 10},
        {"statement with variables", facts("a", "", 20, ");\n") + "b {\n(:X) := 0.5;\n}\n" + join, "#r(:x)", 20},
        {"walks", facts("a", "", 20, ");\n") + walked + "r {\n    (:x, :y) :- #a(:x), #b(:x, :y);\n}\n", "#r(:x, :y)",
         25},
        // Keys matched by value, a match of truth 0 (a failed conclusion, not an answer), asked by
        // the first premise's own terms and beside a free term.
        {"numbers and truths", "a {\n(1);\n(2.5);\n(3);\n(4);\n}\nb {index = 0} {\n(1.0) := 0.7;\n(2.5) := 0;\n(3) := 0.4;\n}\n"
                               "c {index = 0} {\n(1.0, n) := 0.7;\n(2.5, z) := 0;\n(3, m) := 0.4;\n(3, o) := 0.6;\n}\n"
                               "r {\n    (:x) :- #a(:x), #b(:x);\n    (:x) :- #a(:x), #c(:x, :y);\n}\n",
         "#r(:x)", 3},
        // The conclusion's truth the least of both answers' (the first's below the match's, above
        // it, and a negated match's), keys taken in another order than the first answer's terms,
        // and keys of which one was bound before the first answer was taken. Both rules check
        // b(k1, k1) and b(k3, k3).
        {"truths and bindings", "a {\n(k0, k1) := 0.3;\n(k1, k1) := 0.9;\n(k2, k3);\n(k3, k3) := 0.6;\n}\n"
                                "b {index = 0} {\n(k1, k0) := 0.5;\n(k1, k1) := 0.7;\n(k3, k2) := 0.2;\n(k3, k3);\n"
                                "(k2, k3) := 0.8;\n}\nc {\n(k1);\n(k3) := 0.4;\n}\n"
                                "r {\n    (:x, :y) :- #a(:x, :y), #b(:y, :x);\n"
                                "    (:x, :y) :- #c(:y), #a(:x, :y), #b(:x, :y);\n}\n",
         "#r(:x, :y)", 6, 2},
        {"negated", "a {\n(k0) := 0.8;\n(k1);\n(k2) := 0.5;\n}\nb {index = 0} {\n(k0) := 0.3;\n(k1);\n(k2) := 0.2;\n}\n"
                    "r {\n    (:x) :- #a(:x), !#b(:x);\n}\n",
         "#r(:x)", 2},
        // Heads that are the last premise's terms and heads that are not: swapped, one term
        // twice, an atom for a variable (the match's key is the conclusion's terms only in the
        // first).
        {"heads", "a {\n(k0, k1);\n(k1, k1) := 0.9;\n(k2, k3);\n}\nb {index = 0} {\n(k0, k1) := 0.5;\n(k1, k1);\n"
                  "(k2, k3) := 0.8;\n}\nr {\n    (:x, :y) :- #a(:x, :y), #b(:x, :y);\n"
                  "    (:y, :x) :- #a(:x, :y), #b(:x, :y);\n    (:x, :x) :- #a(:x, :y), #b(:x, :y);\n"
                  "    (:x, k9) :- #a(:x, :y), #b(:x, :y);\n}\n",
         "#r(:x, :y)", 10},
        // Keys whose bucket holds other facts beside their own (k0, k1), keys of strings, a match
        // of truth 0, and the rule asked with its head bound (the first answer binds nothing).
        {"crowded buckets and strings",
         "a {\n(k0, k1);\n(k0, k2) := 0.9;\n(\"s\", k1);\n(k1, \"t\");\n(k2, k2) := 0.4;\n}\n"
         "b {index = 0} {\n(k0, k2) := 0.6;\n(k0, k1) := 0.3;\n(\"s\", k1);\n(k1, \"t\") := 0;\n(k1, k1);\n"
         "(k2, k2);\n}\nr {\n    (:x, :y) :- #a(:x, :y), #b(:x, :y);\n}\n",
         "#r(:x, :y)", 4},
        // One run of the first premise's answers whose ways differ from answer to answer: a
        // failing answer, a miss, a string and a number key, a failing match, among keys that
        // match, over more answers than one reply block holds.
        {"a run of mixed answers",
         "a {\n(k0);\n(k1) := 0;\n(k2);\n(\"s\");\n(3);\n(k5) := 0.4;\n(k6) := 0.7;\n(k7);\n(k8) := 0.6;\n(k9);\n(k10) := 0.8;\n}\n"
         "b {index = 0} {\n(k0) := 0.5;\n(k1);\n(\"s\") := 0.6;\n(3.0) := 0.2;\n(k5) := 0;\n(k6) := 0.9;\n(k8);\n"
         "(k9) := 0.3;\n(k10);\n}\n" + join,
         "#r(:x)", 7},
        {"head bound", facts("a", "", 20, ");\n") + facts("b", "{index = 0}", 20, ") := 0.5;\n") + join, "#r(k3)", 1},
        {"head bound by another form of the key", "a {\n(1);\n(2);\n}\nb {index = 0} {\n(1) := 0.5;\n(2);\n}\n" + join,
         "#r(1.0)", 1},
        // Rules whose first premises the holder is asked together, one after the other: the same
        // goal under other names (answered with the matches found for the one before), then a
        // variable repeated, a limit, and the first goal again after the limit's.
        {"goals asked alike", "b {index = 0} {\n(k0, k1, k1);\n(k0, k1, k2) := 0.8;\n(k0, k3, k4) := 0.5;\n"
                              "(k1, k1, k1) := 0.3;\n}\n"
                              "r {\n    (:x, :y, :z) :- #b(:x, :y, :z);\n    (:x, :z, :y) :- #b(:x, :y, :z);\n"
                              "    (:x, :y, k9) :- #b(:x, :y, :y);\n    (:x, k8, :z) :- #b(:x, :y, :z) <0.6|1>;\n"
                              "    (:x, k7, :z) :- #b(:x, :y, :z);\n}\n",
         "#r(k0, :u, :v)", 11},
    };
    for (uint32_t threads : {1u, 4u}) {
        for (const Case& c : cases) {
            expectObservingChangesNothing(
                c.mName, threads, c.mText, c.mQuestion, c.mAnswers, true, "b", [](World&) {},
                [](World& world, bool observed) {
                    if (observed) {
                        EXPECT_GT(world.observer()->queries(), 0);
                    }
                },
                c.mShared);
        }
    }
}

// A recursion whose solver answers its own sub-queries in place (nobody else hears its label)
// counts every query and reply as the messages it spares would have been counted: the same answers
// and counts as with an observer on the recursion's label (every level then a message), for a
// right recursion (each level keeps its next level's query) and a left one, on one worker and four.
TEST(Solver, ARecursionAnsweredInPlaceCountsWhatItsMessagesWould) {
    std::string chain = "b {index = 0} {\n";
    for (int i = 0; i < 30; ++i) chain += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
    chain += "}\n";
    const std::pair<const char*, std::string> cases[] = {
        {"right recursion", chain + "c {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #b(:x, :z), #c(:z, :y);\n}\n"},
        {"left recursion", chain + "c {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #c(:x, :z), #b(:z, :y);\n}\n"},
    };
    for (uint32_t threads : {1u, 4u}) {
        for (const auto& [name, text] : cases) {
            expectObservingChangesNothing(name, threads, text, "#c(p0, :y)", 30, true, "c", [](World&) {},
                                          [](World&, bool) {});
        }
    }
}

// A question's own record replies under its questioner's label, which nobody asks. Where that label
// has a channel (here a provider of it) but no consumer and no observer, its conclusions are counted
// as its replies would be and not gathered into replies. Watched through an observer of the
// questioner's label, the replies are made and seen as ever. Either way the answers and the counts
// are the same: more answers than a reply holds, passed on as they stand, numbers concluded as plain
// terms, a one-premise rule over a join, and a question without variables that fails.
TEST(Solver, AQuestionsRepliesThatNobodyHearsAreCountedAsHeardOnes) {
    struct Case {
        const char* mName;
        std::string mText;
        const char* mQuestion;
        size_t mAnswers;
        bool mHasVariables;
    };
    auto facts = [](const char* label, int n, const char* value) {
        std::string text = std::string(label) + " {\n";
        for (int i = 0; i < n; ++i) text += "(k" + std::to_string(i) + ")" + value + ";\n";
        return text + "}\n";
    };
    std::string numbers = "n {\n";
    for (int i = 0; i < 70; ++i) numbers += "(" + std::to_string(i) + ".5);\n";
    numbers += "}\n";
    const std::string join = "r {\n    (:x) :- #a(:x), #b(:x);\n}\n";
    const std::vector<Case> cases = {
        {"join of more answers than a reply holds", facts("a", 150, "") + facts("b", 150, " := 0.5") + join, "#r(:x)",
         150, true},
        {"passed on from a holder", facts("a", 70, " := 0.8"), "#a(:x)", 70, true},
        {"numbers", numbers, "#n(:x)", 70, true},
        {"a one-premise rule over the join",
         facts("a", 20, "") + facts("b", 20, " := 0.5") + join + "s {\n    (:x) :- #r(:x);\n}\n", "#s(:x)", 20, true},
        {"no variables, failing", facts("a", 5, " := 0"), "#a(k3)", 1, false},
    };
    for (uint32_t threads : {1u, 4u}) {
        for (const Case& c : cases) {
            expectObservingChangesNothing(
                c.mName, threads, c.mText, c.mQuestion, c.mAnswers, c.mHasVariables, "questioner",
                [](World& world) {
                    SolverTestProvider* provider = SolverTestProvider::providerWithLabel("questioner");
                    ASSERT_TRUE(provider && world.substrate()->attach_async(provider, false));
                    world.settle(provider);
                },
                [&c](World& world, bool observed) {
                    // The observer saw the question's replies, every conclusion in one of them.
                    std::vector<size_t> sizes = world.observer()->replySizes();
                    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), observed ? c.mAnswers : 0);
                });
        }
    }
}

// A three-way join whose fact holder shares its worker asks it by a call, so the replies to a full
// set of sub-queries are taken within the demand that sent the set. Its branches still go compact:
// once every answer is in, each answer of the first premise and of the middle one has left a
// branch waiting on the premise after it, and all but a few of those branches are kept without a
// goal of their own (the whole goals left: those still waiting on their first premise, and a
// branch or two held as the parent of others).
TEST(Solver, AThreeWayJoinThatAsksItsHolderByACallKeepsItsBranchesCompact) {
    constexpr uint64_t kFacts = 1000;
    std::string text = "e {index = 0} {\n";
    for (uint64_t i = 0; i < kFacts; ++i) text += "(k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    text += "}\nhop3 {\n    (:x, :w) :- #e(:x, :y), #e(:y, :z), #e(:z, :w);\n}\n";
    World world(WorldSetup{1, 15.0f});
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.load(text));
    DUVCContext* context = world.ask("#hop3(:x, :w)");
    EXPECT_EQ(world.answers(context, kFacts - 2, true).size(), kFacts - 2);
    World::KeptGoals kept = world.keptGoals();
    EXPECT_GE(kept.mGoals + kept.mWaiting, 2 * kFacts - 1);
    EXPECT_LE(kept.mGoals, 8u);
    world.revoke(context);
}

// Runs `check(world, observed)` in fresh worlds holding `text`, on one worker and on four, with
// nobody but the question hearing `label` and with an observer of it, and hands `same` the
// answers `check` returned unobserved and observed, for each count of workers.
template <typename Check, typename Same>
void unobservedAndObserved(const std::string& text, const char* label, Check check, Same same) {
    for (uint32_t threads : {1u, 4u}) {
        std::vector<std::string> answers[2];
        for (bool observed : {false, true}) {
            SCOPED_TRACE(std::string(observed ? "observed" : "unobserved") + ", threads " + std::to_string(threads));
            World world(WorldSetup{threads, 15.0f});
            ASSERT_TRUE(world.ok());
            ASSERT_TRUE(world.load(text));
            if (observed) world.observe(label);
            answers[observed] = check(world, observed);
        }
        SCOPED_TRACE("threads " + std::to_string(threads));
        same(answers[0], answers[1]);
    }
}

// A holder walking many matches hands each turn's blocks to an asker that alone hears them as
// one message, in the order it walks them; an observer of the label hears every block as a reply
// of its own, and the asker's answers come in the same order either way. A few facts hold a
// variable: no block carries them, each is answered alone after the blocks (all seven alike: one
// answer more), with the walk's end.
TEST(Solver, AWalksTurnsReachItsAskerTogether) {
    constexpr int kFacts = 600;  // turns of 8, 16, ... 256 matches: 76 blocks
    constexpr int kOpen = 7;     // every 97th fact from the fifth on: (:any)
    std::string text = "a {\n";
    for (int i = 0; i < kFacts; ++i) {
        if (i % 97 == 5) text += "(:any) := 0.4;\n";
        text += "(k" + std::to_string(i) + ") := " + (i % 2 ? "0.5" : "0.75") + ";\n";
    }
    text += "}\n";
    static_assert((kFacts - 5 + 96) / 97 == kOpen, "the open facts counted");
    auto check = [&](World& world, bool observed) {
        std::vector<std::string> answers;
        DUVCContext* context = world.ask("#a(:x)");
        EXPECT_EQ(world.answers(context, kFacts + 1, true).size(), static_cast<size_t>(kFacts + 1));
        for (auto& statement : world.questioner()->conclusionsFor(context))
            answers.push_back(answerLine(statement.get()));
        EXPECT_EQ(answers.size(), static_cast<size_t>(kFacts + 1));
        if (observed) {
            world.settle(world.observer());
            std::vector<size_t> sizes = world.observer()->replySizes();
            size_t heard = 0;
            for (size_t size : sizes) {
                EXPECT_LE(size, 8u);
                heard += size;
            }
            EXPECT_EQ(heard, static_cast<size_t>(kFacts + kOpen));
            EXPECT_EQ(world.observer()->together(), 0);
        } else {
            EXPECT_LE(world.questioner()->replyMessages(), 12);
        }
        world.revoke(context);
        return answers;
    };
    unobservedAndObserved(text, "a", check, [](const auto& unobserved, const auto& observed) {
        EXPECT_EQ(unobserved, observed);
    });
}

// A join's holder asked by a call answers a key with nothing, with one match, with several, with
// as many as a reply holds, or (for a statement with a variable) in a way of its own, key after
// key. The question gets the answers in the order of the first premise's answers, each key's
// matches in the holder's order, as it does when an observer of the holder's label makes every
// sub-query and reply a message: a key answered otherwise is not overtaken by the keys after it.
TEST(Solver, AJoinsAnswersKeepTheirOrderWhateverItsHolderAnswersEachKeyWith) {
    constexpr int kKeys = 40;
    std::string text = "a {\n";
    for (int i = 0; i < kKeys; ++i) text += "(k" + std::to_string(i) + ");\n";
    text += "}\nb {index = 0} {\n";
    size_t expected = 0;
    for (int i = 0; i < kKeys; ++i) {
        std::string key = "(k" + std::to_string(i) + ", ";
        const int matches[] = {0, 1, 3, 0, 8};
        if (i % 5 == 3) {
            text += key + ":any) := 0.4;\n";
            ++expected;
        }
        for (int m = 0; m < matches[i % 5]; ++m)
            text += key + "v" + std::to_string(m) + ") := 0." + std::to_string(9 - m) + ";\n";
        expected += static_cast<size_t>(matches[i % 5]);
    }
    text += "}\nr {\n    (:x, :y) :- #a(:x), #b(:x, :y);\n}\n";
    auto check = [&](World& world, bool) {
        DUVCContext* context = world.ask("#r(:x, :y)");
        EXPECT_EQ(world.answers(context, expected, true).size(), expected);
        std::vector<std::string> answers;
        for (auto& statement : world.questioner()->conclusionsFor(context))
            answers.push_back(answerLine(statement.get()));
        world.revoke(context);
        return answers;
    };
    unobservedAndObserved(text, "b", check, [&](const auto& unobserved, const auto& observed) {
        EXPECT_EQ(unobserved.size(), expected);
        EXPECT_EQ(unobserved, observed);
    });
}

// A left recursion whose fact holder is asked by a call makes every answer from the one before
// within one item of its worker. Where nobody but the question hears the recursion's label, the
// answers reach the question in replies of up to 64 rather than one reply each; either way the
// question gets every answer once, with the same truths as when an observer hears the label.
TEST(Solver, ALeftRecursionsAnswersReachItsQuestionTogether) {
    constexpr int kLinks = 150;
    std::string text = "b {index = 0} {\n";
    for (int i = 0; i < kLinks; ++i) {
        char value[16];
        std::snprintf(value, sizeof value, "%.3f", 1.0 - 0.004 * i);
        text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ") := " + value + ";\n";
    }
    text += "}\nc {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #c(:x, :z), #b(:z, :y);\n}\n";
    auto check = [&](World& world, bool observed) {
        DUVCContext* context = world.ask("#c(p0, :y)");
        std::vector<std::string> answers = world.answers(context, kLinks, true);
        EXPECT_EQ(answers.size(), static_cast<size_t>(kLinks));
        EXPECT_EQ(world.questioner()->conclusionsFor(context).size(), static_cast<size_t>(kLinks));
        if (!observed) {
            EXPECT_LE(world.questioner()->replyMessages(), 4);
        }
        world.revoke(context);
        return answers;
    };
    unobservedAndObserved(text, "c", check, [](auto unobserved, auto observed) {
        std::sort(unobserved.begin(), unobserved.end());
        std::sort(observed.begin(), observed.end());
        EXPECT_EQ(unobserved, observed);
    });
}

// A left recursion over a chain with side branches: each answer is made from the one before
// within one item of the solver's worker, some answers making one more, some two. The question
// receives them in the order the queues give: level by level, each level in the order of the
// answers of the level before and of the links, each with the least truth of the links on its
// path. It is the same on one worker and on four, with and without an observer of the
// recursion's label (whose replies then each go by message). With the side links held apart and
// asked by a second recursive rule, each answer goes to two goals of the recursion's record, one
// after the other: on one worker, where both holders are asked by a call, the order is then the
// queues' again, the same on every run; on four the holders may answer from other workers, and
// only the answers and their truths are the same.
TEST(Solver, ALeftRecursionsAnswersKeepTheirOrderWhoeverHearsThem) {
    constexpr int kSpine = 120;  // past a batch of 64 answers
    struct Link {
        std::string mFrom, mTo, mValue;
        bool mSide;
    };
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "side links apart" : "one holder");
        std::vector<Link> links;
        auto link = [&](const std::string& from, const std::string& to, bool side) {
            char value[16];
            std::snprintf(value, sizeof value, "%.2f", 0.5 + 0.01 * static_cast<double>((links.size() * 37) % 50));
            links.push_back({from, to, value, side});
        };
        for (int k = 0; k < kSpine; ++k) {
            std::string at = "p" + std::to_string(k);
            link(at, "p" + std::to_string(k + 1), false);
            if (k % 4 == 1) {
                link(at, "q" + std::to_string(k), true);
                link("q" + std::to_string(k), "r" + std::to_string(k), true);
            }
        }
        std::string text = "b {index = 0} {\n";
        for (const Link& each : links)
            if (!apart || !each.mSide) text += "(" + each.mFrom + ", " + each.mTo + ") := " + each.mValue + ";\n";
        text += "}\n";
        if (apart) {
            text += "d {index = 0} {\n";
            for (const Link& each : links)
                if (each.mSide) text += "(" + each.mFrom + ", " + each.mTo + ") := " + each.mValue + ";\n";
            text += "}\n";
        }
        text += "c {\n    (:x, :y) :- #b(:x, :y);\n    (:x, :y) :- #c(:x, :z), #b(:z, :y);\n";
        if (apart) text += "    (:x, :y) :- #c(:x, :z), #d(:z, :y);\n";
        text += "}\n";
        // The answers level by level: the links from p0, then those from each answer in turn.
        std::vector<std::pair<std::string, float>> reached{{"p0", 1.0f}};
        std::vector<std::string> expected;
        for (size_t next = 0; next < reached.size(); ++next) {
            for (const Link& each : links) {
                if (each.mFrom != reached[next].first) continue;
                float truth = std::min(reached[next].second, std::strtof(each.mValue.c_str(), nullptr));
                reached.push_back({each.mTo, truth});
                char value[32];
                std::snprintf(value, sizeof value, " ) := %.2f", static_cast<double>(truth));
                expected.push_back("( " + each.mTo + value);
            }
        }
        ASSERT_EQ(expected.size(), links.size());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> first;
        int runs = 0;  // one worker, unobserved and observed; then four
        auto check = [&](World& world, bool) {
            bool ordered = !apart || runs++ < 2;
            DUVCContext* context = world.ask("#c(p0, :y)");
            EXPECT_EQ(world.answers(context, links.size(), true).size(), links.size());
            std::vector<std::string> order;
            for (auto& statement : world.questioner()->conclusionsFor(context))
                order.push_back(answerLine(statement.get()));
            world.revoke(context);
            if (!apart) {
                EXPECT_EQ(order, expected);
            }
            std::vector<std::string> same = order;
            std::sort(same.begin(), same.end());
            EXPECT_EQ(same, sorted);
            if (!ordered) return same;
            if (first.empty()) first = order;
            EXPECT_EQ(order, first);
            return order;
        };
        unobservedAndObserved(text, "c", check, [](const auto& unobserved, const auto& observed) {
            EXPECT_EQ(unobserved, observed);
        });
    }
}
