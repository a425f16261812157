// The goal-solving steps, driven through a recording host: questions and incoming queries;
// built-ins in place and offloaded; replies and branching; cut; completion with the minimum truth;
// failed conclusions; housekeeping. Forward chaining: goal_solving_forward_test.cpp; shared
// solvings, climbing and the solver's own label: goal_solving_recursion_test.cpp.
#include <gtest/gtest.h>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "reasoning/unify/unify.h"
#include <pthread.h>
#include <algorithm>
#include <map>
#include <set>
#include "solver_support.h"

using namespace solvertest;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using testing::UnorderedElementsAre;

namespace {

// Captures the console lines printed while the body runs.
template <class F>
std::string consoleOf(F body) {
    testing::internal::CaptureStdout();
    body();
    BUXFConsoleFlush();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(GoalSolving, TwoPremisesConcludeWithTheLeastTruth) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x)"), newContext()));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)"));
    EXPECT_TRUE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1) := 0.8", "a(2) := 0.4"})));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1)", "#b(2)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1) := 0.6"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(2) := 1.0"}));
    EXPECT_THAT(host.published, ElementsAre("r(1) := 0.60", "r(2) := 0.40"));
    EXPECT_THAT(host.replyTexts(), ElementsAre("r(1) := 0.60", "r(2) := 0.40"));
    EXPECT_EQ(host.iAnswered, 2);
    EXPECT_THAT(host.squibs, IsEmpty());
}

// The branches of a goal substitute their next premise with the same unbound variable (made once
// for them all); what one branch's answer binds stays in that branch, whichever answers first.
TEST(GoalSolving, BranchesShareTheirFreeVariablesButNotTheirBindings) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x, :z), #c(:z, :w)"), newContext()));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)", "a(3)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1, :z)", "#b(2, :z)", "#b(3, :z)"));
    auto freeOf = [&](size_t query, uint64_t place) {
        return host.queries[query]->predicate()->terms()->fetchAtIndex(place)->asVariable();
    };
    ASSERT_NE(freeOf(1, 1), nullptr);
    EXPECT_EQ(freeOf(1, 1), freeOf(2, 1));
    // Later branches first; the first branch answers twice, one of its answers a free variable.
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"b(3, 30)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(2, 20) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1, 10)", "b(1, :v)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1, :z)", "#b(2, :z)", "#b(3, :z)", "#c(30, :w)",
                                               "#c(20, :w)", "#c(10, :w)", "#c(:z, :w)"));
    EXPECT_EQ(freeOf(4, 1), freeOf(6, 1));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[6], {"c(10, 100)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"c(30, 300)", "c(31, 310)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[5], {"c(20, 200)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[7], {"c(7, 70)"}));
    // c(31, 310) does not answer #c(30, :w): that branch fails with its own bindings.
    EXPECT_THAT(host.published, ElementsAre("r(1, 10, 100) := 1.00", "r(3, 30, 300) := 1.00", "r(3, 30, :w) := 0.00",
                                            "r(2, 20, 200) := 0.50", "r(1, 7, 70) := 1.00"));
}

TEST(GoalSolving, NegatedAndLimitedPremisesCount) {
    struct Case {
        const char* goals;
        const char* answer;
        const char* expected;  // "" when nothing is concluded
    } cases[] = {
        {"!#a(:x)", "a(1) := 0.3", "r(1) := 0.70"},
        {"!#a(:x)", "a(1) := 1.0", ""},
        {"#a(:x)", "a(1) := 0.0", ""},
        {"#a(:x) <0.5|1>", "a(1) := 0.8", "r(1) := 0.80"},
        // the premise holds (1 - 0.8 > 0) but 0.2 lies outside the limit and counts as 0
        {"!#a(:x) <0.5|1>", "a(1) := 0.8", "r(1) := 0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.goals) + " with " + c.answer);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverDerive(host.record, question(c.goals), newContext()));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {c.answer}));
        if (*c.expected) {
            EXPECT_THAT(host.published, ElementsAre(c.expected));
        } else {
            // a failing answer to a question's sub-query publishes the failed conclusion
            EXPECT_THAT(host.published, ElementsAre("r(1) := 0.00"));
        }
    }
}

TEST(GoalSolving, FirstPremiseBuiltinsOfAQuestion) {
    struct Case {
        const char* goals;
        bool pending;
        std::vector<std::string> published;
        const char* line;  // a console line expected, or ""
    } cases[] = {
        {"none(:x)", true, {}, ""},
        {"#a(:x), none(:x)", true, {}, ""},
        {"zero(:x)", false, {"r(:x) := 0.00"}, ""},
        {"yes(1)", true, {"r() := 1.00"}, ""},
        {"pick(:x)", true, {"r(1) := 1.00", "r(2) := 1.00"}, ""},
        // errors are not answers: the error line, nothing published, the question stays
        {"nosuch(1)", true, {}, "error: unknow primitive called nosuch(1) (in r)"},
        {"bad(1)", true, {}, "error: malformed predicate bad(1) (in r)"},
        {"oops(1)", true, {}, "error: erroneous predicate oops(1) (in r)"},
        {"full(1)", true, {}, "error: out of memory (in r)"},
        // an enumeration past the answer limit names the bound, not the memory it would take
        {"many(:x)", true, {}, "error: many(:x) gives more than 1000000 answers, the most one call may give (in r)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goals);
        RecordingHost host;
        DUVCContext* context = newContext();
        bool pending = false;
        std::string out = consoleOf([&] { pending = DUVFBFSolverDerive(host.record, question(c.goals), context); });
        EXPECT_EQ(pending, c.pending);
        EXPECT_EQ(host.published, c.published);
        EXPECT_EQ(DUVFBFSolverUncoverQuery(host.record, nullptr, context), c.pending);
        if (*c.line)
            EXPECT_EQ(out, std::string(c.line) + "\n");
        else
            EXPECT_EQ(out, "");
    }
}

TEST(GoalSolving, AnIncomingQueryAppliesARuleAndRepliesToItsContext) {
    RecordingHost host;
    DUVCQuery* query = incoming("#r(ann, :who)");
    ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#likes(:x, :y), !#hates(:x, :y)"), query));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#likes(ann, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"likes(ann, bob) := 0.9", "likes(ann, cy)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#likes(ann, :y)", "!#hates(ann, bob)", "!#hates(ann, cy)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"hates(ann, bob) := 0.2"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"hates(ann, cy) := 1.0"}));
    // cy fails: the failed conclusion goes to the asker and out as a squib
    EXPECT_THAT(host.replyTexts(), ElementsAre("r(ann, bob) := 0.80", "r(ann, cy) := 0.00"));
    for (auto& reply : host.replies) EXPECT_EQ(reply->context()->compareTo(query->context()), 0);
    EXPECT_EQ(host.squibs.size(), 1u);
    EXPECT_EQ(host.iAnswered, 1);
    // a second query with the same context is known; a scrap of it drops the record
    DUVCQuery* uncovered = nullptr;
    EXPECT_TRUE(DUVFBFSolverUncoverQuery(host.record, &uncovered, query->context()));
    EXPECT_EQ(uncovered, query);
    DUVFBFSolverDiscardQuery(host.record, query);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, query->context()));
}

// Only the first reply a record sends to the question's own record, asked from another elemental,
// goes as the question's (the host may hand its processor to the asker it wakes then): not its
// later replies, nor any reply to a sub-query's record or to an asker whose question is unknown.
TEST(GoalSolving, OnlyTheFirstReplyToTheQuestionsOwnRecordGoesAsTheQuestions) {
    using Roots = RecordingHost::Roots;
    struct Case {
        const char* name;
        Roots roots;
        std::vector<size_t> questionReplies;
    } cases[] = {
        {"asked by the question's own record", Roots::kAskerIsRoot, {0}},
        {"asked by a sub-query's record", Roots::kOther, {}},
        {"asked by a record that told no question", Roots::kNone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.roots = c.roots;
        host.otherRoot.reset(newContext()->guid());
        DUVCQuery* query = incoming("#r(:v)");
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x), #b(:x)"), query));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)", "a(3)"}));
        ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1)", "#b(2)", "#b(3)"));
        const char* answers[] = {"b(1)", "b(2)", "b(3)"};
        for (size_t i = 0; i < 3; ++i) DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[i + 1], {answers[i]}));
        EXPECT_THAT(host.replyTexts(), ElementsAre("r(1) := 1.00", "r(2) := 1.00", "r(3) := 1.00"));
        EXPECT_EQ(host.questionReplies, c.questionReplies);
    }
}

// A conclusion is the head substituted with the goal's bindings, whether the head happens to hold
// exactly its last answer's terms or not: a head variable's constraint still holds it back.
TEST(GoalSolving, AConclusionIsTheHeadItsLastAnswerGives) {
    struct Case {
        const char* head;
        const char* body;
        std::vector<const char*> answers;
        std::vector<std::string> replied;
    } cases[] = {
        {"[:x]", "#b(:x)", {"b(7) := 0.5"}, {"r(7) := 0.50"}},
        {"[:x, :y]", "#a(:x), #b(:x, :y)", {"b(1, 2)"}, {"r(1, 2) := 1.00"}},
        {"[:y, :x]", "#a(:x), #b(:x, :y)", {"b(1, 2)"}, {"r(2, 1) := 1.00"}},
        {"[:x, 5]", "#a(:x), #b(:x, 5)", {"b(1, 5)"}, {"r(1, 5) := 1.00"}},
        {"[:x, :x]", "#a(:x), #b(:x, :x)", {"b(1, 1)"}, {"r(1, 1) := 1.00"}},
        {"[:x ? [gt(10)]]", "#b(:x)", {"b(7)", "b(12)"}, {"r(12) := 1.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.head) + " :- " + c.body);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule(c.head, c.body), incoming("#r(:p, :q)")));
        if (host.queryTexts()[0].rfind("#a(", 0) == 0) {
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)"}));
            ASSERT_EQ(host.queries.size(), 2u);
        }
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries.back(), c.answers));
        EXPECT_EQ(host.replyTexts(), c.replied);
    }
}

TEST(GoalSolving, AnIncomingQueryWhoseFirstPremiseFailsIsAnsweredWithZero) {
    RecordingHost host;
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "zero(:x)"), incoming("#r(5)"));
    EXPECT_THAT(host.replyTexts(), ElementsAre("r(5) := 0.00"));
    // an error answers nothing at all
    RecordingHost other;
    consoleOf([&] { DUVFBFSolverExecuteWithQuery(other.record, rule("[:x]", "oops(:x)"), incoming("#r(5)")); });
    EXPECT_THAT(other.replies, IsEmpty());
    EXPECT_THAT(other.published, IsEmpty());
}

TEST(GoalSolving, RepeatedConclusionsAreRepliedOncePerRecord) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#a(:x)"), newContext()));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1) := 0.50000005"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1) := 0.6"}));
    EXPECT_THAT(host.published, ElementsAre("r(1) := 0.50", "r(1) := 0.60"));
}

// A record's first conclusion, however it was made (on its answer's terms, substituted with a
// free variable left, failed), is found again by the conclusions after it: a repeat or a value
// within the margin is not replied again, another value or another fact is.
TEST(GoalSolving, ARecordsFirstConclusionIsFoundAgainByTheNext) {
    struct Case {
        const char* name;
        const char* head;
        const char* body;
        std::vector<std::vector<const char*>> replies;  // one reply each, in turn
        std::vector<std::string> replied;
    } cases[] = {
        {"on the answer's terms", "[:x, :y]", "#a(:x, :y)",
         {{"a(1, 2) := 0.5"}, {"a(1, 2) := 0.5"}, {"a(1, 2) := 0.50000005"}, {"a(1, 2) := 0.7"}, {"a(1, 3) := 0.5"},
          {"a(1, 2) := 0.7"}},
         {"r(1, 2) := 0.50", "r(1, 2) := 0.70", "r(1, 3) := 0.50"}},
        {"two of one reply", "[:x, :y]", "#a(:x, :y)",
         {{"a(1, 2) := 0.5", "a(1, 2) := 0.5"}, {"a(1, 2) := 0.5"}},
         {"r(1, 2) := 0.50"}},
        {"failed first", "[:x, :y]", "#a(:x, :y)",
         {{"a(1, 2) := 0"}, {"a(1, 2) := 0"}, {"a(1, 2) := 0.4"}, {"a(1, 2) := 0.4"}},
         {"r(1, 2) := 0.00", "r(1, 2) := 0.40"}},
        {"of plain terms made anew", "[:x, 5]", "#a(:x, :y)",
         {{"a(1, 2) := 0.5"}, {"a(1, 3) := 0.5"}, {"a(1, 4) := 0.6"}},
         {"r(1, 5) := 0.50", "r(1, 5) := 0.60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule(c.head, c.body), incoming("#r(1, :q)")));
        ASSERT_EQ(host.queries.size(), 1u);
        for (const auto& reply : c.replies) DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], reply));
        EXPECT_EQ(host.replyTexts(), c.replied);
    }
}

// The conclusions one demand completes for a record go out together: one reply per record (a
// fuller batch is cut at kDUVBFSolverBatchMax), failed conclusions in the same reply, and one
// squib for a forward-chaining start.
TEST(GoalSolving, ConclusionsOfOneDemandTravelTogether) {
    struct Case {
        const char* name;
        const char* entry;
        const char* body;
        std::vector<const char*> answers;
        std::vector<size_t> replies;  // statements per reply, in order
        std::vector<std::string> published;
        int answered;
    } cases[] = {
        {"a block of answers", "[:x]", "#a(:x)", {"a(1) := 0.5", "a(2)", "a(3) := 0.25"}, {3},
         {"r(1) := 0.50", "r(2) := 1.00", "r(3) := 0.25"}, 1},
        {"failures beside successes", "[:x]", "#a(:x)", {"a(1) := 0.5", "a(2) := 0.0", "a(3)"}, {3},
         {"r(1) := 0.50", "r(2) := 0.00", "r(3) := 1.00"}, 1},
        {"failures alone", "[:x]", "#a(:x)", {"a(1) := 0.0", "a(2) := 0.0"}, {2},
         {"r(1) := 0.00", "r(2) := 0.00"}, 0},
        {"repeats within the margin", "[:x]", "#a(:x)", {"a(1) := 0.5", "a(2)", "a(1) := 0.5", "a(1) := 0.6"}, {3},
         {"r(1) := 0.50", "r(2) := 1.00", "r(1) := 0.60"}, 1},
        {"a cutting premise", "[:x]", "#a(:x)^", {"a(1)", "a(2)"}, {2}, {"r(1) := 1.00", "r(2) := 1.00"}, 1},
        {"a premise before a built-in", "[:x]", "#a(:x), yes(:x)", {"a(1)", "a(2)"}, {2},
         {"r(1) := 1.00", "r(2) := 1.00"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        DUVCQuery* query = incoming("#r(:v)");
        DUVFBFSolverExecuteWithQuery(host.record, rule(c.entry, c.body), query);
        ASSERT_EQ(host.queries.size(), 1u);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], c.answers));
        std::vector<size_t> sizes;
        for (auto& reply : host.replies) {
            sizes.push_back(reply->statements()->count());
            EXPECT_EQ(reply->context()->compareTo(query->context()), 0);
        }
        EXPECT_EQ(sizes, c.replies);
        EXPECT_EQ(host.replyTexts(), c.published);
        EXPECT_EQ(host.published, c.published);
        EXPECT_EQ(host.iAnswered, c.answered);
        EXPECT_FALSE(DUVFBFSolverHasGathered(host.record));
    }
    // a long block is cut into full batches, in order
    RecordingHost wide;
    DUVFBFSolverExecuteWithQuery(wide.record, rule("[:x]", "#a(:x)"), incoming("#r(:v)"));
    std::vector<std::string> texts;
    std::vector<const char*> answers;
    for (int i = 0; i < 150; ++i) texts.push_back("a(" + std::to_string(i) + ")");
    for (auto& text : texts) answers.push_back(text.c_str());
    DUVFBFSolverProcessReply(wide.record, wide.replyTo(wide.queries[0], answers));
    std::vector<size_t> sizes;
    for (auto& reply : wide.replies) sizes.push_back(reply->statements()->count());
    EXPECT_EQ(sizes, (std::vector<size_t>{kDUVBFSolverBatchMax, kDUVBFSolverBatchMax, 150 - 2 * kDUVBFSolverBatchMax}));
    EXPECT_EQ(wide.replyTexts(), wide.published);
    EXPECT_EQ(wide.published.front(), "r(0) := 1.00");
    EXPECT_EQ(wide.published.back(), "r(149) := 1.00");
    EXPECT_EQ(wide.iAnswered, 3);
    // a forward start whose premise is answered twice publishes one squib of both
    RecordingHost forward;
    DUVFBFSolverExecuteWithStatement(forward.record, rule("[:x, :y]", "@m(:x), #n(:x, :y)"), fact("m(1) := 0.9"),
                                     BUXFNowInS(), 10.0f);
    ASSERT_EQ(forward.queries.size(), 1u);
    DUVFBFSolverProcessReply(forward.record, forward.replyTo(forward.queries[0], {"n(1, a)", "n(1, b) := 0.5"}));
    ASSERT_EQ(forward.squibs.size(), 1u);
    EXPECT_EQ(forward.squibs[0]->statements()->count(), 2u);
    EXPECT_GT(forward.squibs[0]->ttl(), 9.0f);
    EXPECT_THAT(forward.published, ElementsAre("r(1, a) := 0.90", "r(1, b) := 0.50"));
    EXPECT_THAT(forward.replies, IsEmpty());
    // a demand held around several (as a solver holds one around a delivery) sends once at its end
    RecordingHost held;
    DUVCQuery* query = incoming("#r(:v)");
    {
        DUVTBFSolverDemand demand(held.record);
        DUVFBFSolverExecuteWithQuery(held.record, rule("[:x]", "yes(1), yes(:x)"), query);
        DUVFBFSolverExecuteWithQuery(held.record, rule("[:x]", "pick(:x)"), query);
        EXPECT_THAT(held.replies, IsEmpty());
        EXPECT_TRUE(DUVFBFSolverHasGathered(held.record));
    }
    ASSERT_EQ(held.replies.size(), 1u);
    EXPECT_THAT(held.replyTexts(), ElementsAre("r(:x) := 1.00", "r(1) := 1.00", "r(2) := 1.00"));
    EXPECT_EQ(held.iAnswered, 1);
}

TEST(GoalSolving, AHoldSendsWhatGoesElsewhereAtItsEndAndWhatStaysInPlaceAtOnce) {
    // an asker elsewhere: replies handled under one hold (one item of the worker) are answered
    // with one reply at its end; the published hook hears each conclusion when it is made
    RecordingHost host;
    DUVCQuery* query = incoming("#r(:v)");
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x), #b(:x)"), query);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)", "a(3)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1)", "#b(2)", "#b(3)"));
    DUVFBFSolverHoldBegin(host.record);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(2) := 0.0"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"b(3)"}));
    EXPECT_THAT(host.replies, IsEmpty());
    EXPECT_THAT(host.published, ElementsAre("r(1) := 0.50", "r(2) := 0.00", "r(3) := 1.00"));
    DUVFBFSolverHoldEnd(host.record);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0]->context()->compareTo(query->context()), 0);
    EXPECT_THAT(host.replyTexts(), ElementsAre("r(1) := 0.50", "r(2) := 0.00", "r(3) := 1.00"));
    EXPECT_EQ(host.iAnswered, 1);
    EXPECT_FALSE(DUVFBFSolverHasGathered(host.record));

    // answers for a record of the solver itself leave at the end of each delivery, as without a
    // hold: what they start in place must not wait for the item
    RecordingHost own;
    own.keepsAnswers = true;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(own.record, question("#r(a, :y)"), asking));
    DUVFBFSolverExecuteWithQuery(own.record, rule("[:x, :y]", "#p(:x, :y)"), own.queries[0]);
    DUVFBFSolverHoldBegin(own.record);
    DUVFBFSolverProcessReply(own.record, own.replyTo(own.queries[1], {"p(a, b) := 0.7"}));
    EXPECT_EQ(own.kept.size(), 1u);
    DUVFBFSolverHoldEnd(own.record);
    EXPECT_EQ(own.kept.size(), 1u);
    EXPECT_THAT(own.replyTexts(), IsEmpty());
}

// Sub-queries that one demand sends to a label the host lets share go out together when the
// demand ends, each with its own context and goal; the answers handed back query by query make
// the same conclusions, in the same order, as when each query went alone, and each waiting goal
// knows the count of joins its set was routed with (a joining provider is asked again only when
// it joined later).
TEST(GoalSolving, SubQueriesOfOneDemandTravelTogetherWhereTheHostLetsThem) {
    struct Case {
        const char* name;
        bool together;
        int answers;
        std::vector<size_t> inquiries;  // sizes of the sets sent together, in order
    } cases[] = {
        {"alone where the host says so", false, 3, {}},
        {"together", true, 3, {3}},
        {"a single one goes alone", true, 1, {}},
        {"a full set goes at once", true, 300, {kDUVBFSolverInquiriesMax, 300 - kDUVBFSolverInquiriesMax}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        if (c.together) host.together.insert("b");
        host.joins = 4;
        ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x)"), newContext()));
        std::vector<std::string> facts, asked, expected;
        for (int i = 0; i < c.answers; ++i) {
            facts.push_back("a(" + std::to_string(i) + ")");
            asked.push_back("#b(" + std::to_string(i) + ")");
            expected.push_back("r(" + std::to_string(i) + ") := 0.50");
        }
        std::vector<const char*> answers;
        for (auto& text : facts) answers.push_back(text.c_str());
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], answers));
        EXPECT_EQ(host.inquiries, c.inquiries);
        std::vector<std::string> texts = host.queryTexts();
        ASSERT_EQ(texts.size(), asked.size() + 1);
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), asked);
        std::set<std::string> contexts;
        for (size_t i = 1; i < host.queries.size(); ++i) contexts.insert(show(host.queries[i]->context()));
        EXPECT_EQ(contexts.size(), asked.size());

        size_t sent = host.queries.size();
        size_t together = 0;
        for (size_t n : c.inquiries) together += n;
        BUXCObjectArray* joined = BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr);
        host.joinStamp = 4;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), joined);
        EXPECT_EQ(host.queries.size() - sent, asked.size() - together) << "asked again though routed after the join";
        sent = host.queries.size();
        host.joinStamp = 5;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), joined);
        EXPECT_EQ(host.queries.size() - sent, asked.size()) << "not asked again though it joined later";

        for (int i = 0; i < c.answers; ++i) {
            std::string answer = "b(" + std::to_string(i) + ") := 0.5";
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[i + 1], {answer.c_str()}));
        }
        EXPECT_EQ(host.published, expected);
        EXPECT_EQ(host.replyTexts(), expected);
    }

    // under a hold (one item of the worker) the sub-queries of every reply go out together at its end
    RecordingHost held;
    held.together.insert("b");
    ASSERT_TRUE(DUVFBFSolverDerive(held.record, question("#a(:x), #b(:x)"), newContext()));
    DUVFBFSolverHoldBegin(held.record);
    DUVFBFSolverProcessReply(held.record, held.replyTo(held.queries[0], {"a(1)", "a(2)"}));
    DUVFBFSolverProcessReply(held.record, held.replyTo(held.queries[0], {"a(3)"}));
    EXPECT_THAT(held.queryTexts(), ElementsAre("#a(:x)"));
    DUVFBFSolverHoldEnd(held.record);
    EXPECT_THAT(held.inquiries, ElementsAre(3u));
    EXPECT_THAT(held.queryTexts(), ElementsAre("#a(:x)", "#b(1)", "#b(2)", "#b(3)"));
}

TEST(GoalSolving, RepliesThatFindNoGoalAreNotTaken) {
    RecordingHost host;
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(incoming("#a(1)"), {"a(1)"})));
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#a(:x)"), newContext()));
    DUVCQuery* sent = host.queries[0];
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(incoming("#a(1)"), {"a(1)"})));
    // the same GUID with a goal index past the list
    DUVCContext* past = DUVCContext::contextWithGuid_andCode(sent->context()->guid(), BUXTCode::make(7, 0, 0));
    DUVCQuery* wrong = DUVCQuery::queryWithPredicate_context_andTTL(sent->predicate(), past, 5.0f);
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(wrong, {"a(1)"})));
    EXPECT_TRUE(DUVFBFSolverProcessReply(host.record, host.replyTo(sent, {})));
    // a completed goal's position is empty
    RecordingHost done;
    DUVFBFSolverDerive(done.record, question("#a(:x), yes(1)"), newContext());
    DUVFBFSolverProcessReply(done.record, done.replyTo(done.queries[0], {"a(1)"}));
    ASSERT_THAT(done.published, ElementsAre("r(1) := 1.00"));
    DUVCContext* emptied = DUVCContext::contextWithGuid_andCode(done.queries[0]->context()->guid(), BUXTCode::make(1, 0, 0));
    DUVCQuery* late = DUVCQuery::queryWithPredicate_context_andTTL(done.queries[0]->predicate(), emptied, 5.0f);
    EXPECT_FALSE(DUVFBFSolverProcessReply(done.record, done.replyTo(late, {"a(1)"})));
}

TEST(GoalSolving, HushAndBreak) {
    RecordingHost host;
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "hush(1), yes(:x)"), incoming("#r(3)"));
    EXPECT_THAT(host.published, IsEmpty());
    EXPECT_THAT(host.replies, IsEmpty());
    // break with a true argument concludes at once with the answers so far
    RecordingHost broken;
    DUVFBFSolverDerive(broken.record, question("#a(:x), break(1), #never(:x)"), newContext());
    DUVFBFSolverProcessReply(broken.record, broken.replyTo(broken.queries[0], {"a(4) := 0.7"}));
    EXPECT_THAT(broken.published, ElementsAre("r(4) := 0.70"));
    EXPECT_THAT(broken.queryTexts(), ElementsAre("#a(:x)"));
    RecordingHost unbroken;
    DUVFBFSolverDerive(unbroken.record, question("#a(:x), break(0), #later(:x)"), newContext());
    DUVFBFSolverProcessReply(unbroken.record, unbroken.replyTo(unbroken.queries[0], {"a(4) := 0.7"}));
    EXPECT_THAT(unbroken.queryTexts(), ElementsAre("#a(:x)", "#later(4)"));
}

TEST(GoalSolving, ACutWithdrawsOlderGoalsAndRefusesFurtherRules) {
    RecordingHost host;
    DUVCQuery* query = incoming("#r(:v)");
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#slow(:x)"), query);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#other(:x)"), query);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#fast(:x)^, #then(:x)"), query);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#slow(:x)", "#other(:x)", "#fast(:x)^"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"fast(1)", "fast(2)"}));
    // one scrap per label, naming the contexts of the goals started before the cutting one
    ASSERT_EQ(host.scraps.size(), 2u);
    EXPECT_EQ(show(host.scraps[0]->label()), "slow");
    EXPECT_EQ(show(host.scraps[1]->label()), "other");
    EXPECT_EQ(host.scraps[0]->awaiting()->count(), 1u);
    // the cutting goal's own branches go on; replies to cut goals are not taken
    EXPECT_THAT(host.queryTexts(), ElementsAre("#slow(:x)", "#other(:x)", "#fast(:x)^", "#then(1)", "#then(2)"));
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"slow(9)"})));
    EXPECT_FALSE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#more(:x)"), query));
    EXPECT_EQ(host.queries.size(), 5u);
}

// A cut that lands while sub-queries wait to go out together withdraws them only after they went
// out: a scrap that overtook its query would leave the provider answering a withdrawn query.
TEST(GoalSolving, ACutWithdrawsGatheredQueriesAfterSendingThem) {
    RecordingHost host;
    host.together.insert("slow");
    DUVCQuery* query = incoming("#r(:v)");
    DUVFBFSolverHoldBegin(host.record);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#slow(:x)"), query);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#slow(:x), #then(:x)"), query);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#fast(:x)^, #then(:x)"), query);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#fast(:x)^"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"fast(1)"}));
    DUVFBFSolverHoldEnd(host.record);
    std::vector<std::string> texts = host.queryTexts();
    EXPECT_THAT(texts, UnorderedElementsAre("#fast(:x)^", "#slow(:x)", "#slow(:x)", "#then(1)"));
    ASSERT_EQ(host.scraps.size(), 1u);
    EXPECT_EQ(show(host.scraps[0]->label()), "slow");
    EXPECT_EQ(host.scraps[0]->awaiting()->count(), 2u);
    size_t lastSlow = 0;
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == "#slow(:x)") lastSlow = i + 1;
    EXPECT_GE(host.queriesBeforeScrap[0], lastSlow) << "the scrap went out before the queries it withdraws";
}

TEST(GoalSolving, OffloadedCallsBranchTheWaitingGoal) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("&pick(:x), #b(:x)"), newContext()));
    ASSERT_EQ(host.actions.size(), 1u);
    host.runActions(host.record);
    EXPECT_THAT(host.queryTexts(), ElementsAre("#b(1)", "#b(2)"));
    // an offloaded call cannot ask for hush
    RecordingHost hushed;
    DUVFBFSolverDerive(hushed.record, question("&hush(1), yes(2)"), newContext());
    hushed.runActions(hushed.record);
    EXPECT_THAT(hushed.published, ElementsAre("r() := 1.00"));
    // an offloaded error prints its line
    RecordingHost failing;
    DUVFBFSolverDerive(failing.record, question("&bad(1)"), newContext());
    EXPECT_EQ(consoleOf([&] { failing.runActions(failing.record); }), "error: malformed predicate bad(1) (in r)\n");
}

TEST(GoalSolving, RevokeExpiryAndRestate) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    RecordingHost host;
    DUVCContext* context = newContext();
    DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x)"), context);
    // Providers joining a label are sent the pending sub-queries of that label, each one only;
    // nobody is asked again for another label's arrival.
    BUXCGuid* first = BUXCGuid::staticGuid();
    BUXCGuid* second = BUXCGuid::staticGuid();
    DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), BUXCObjectArray::arrayWithObjects(first, nullptr));
    EXPECT_THAT(host.queryTexts(), ElementsAre("#a(:x)"));
    DUVFBFSolverRestateQueries(host.record, BUX_STR("a"), BUXCObjectArray::arrayWithObjects(first, second, nullptr));
    EXPECT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#a(:x)", "#a(:x)"));
    ASSERT_EQ(host.targets.size(), 2u);
    EXPECT_EQ(host.targets[0].get(), first);
    EXPECT_EQ(host.targets[1].get(), second);
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, context));
    ASSERT_EQ(host.scraps.size(), 1u);
    EXPECT_EQ(show(host.scraps[0]->label()), "a");
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, context));
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, context));

    RecordingHost expiring;
    expiring.iTTL = 0.0f;
    DUVCContext* short_ = newContext();
    // with no time left the sub-query is not sent and the question ends at once
    EXPECT_FALSE(DUVFBFSolverDerive(expiring.record, question("#a(:x)"), short_));
    expiring.iTTL = 0.05f;
    EXPECT_TRUE(DUVFBFSolverDerive(expiring.record, question("#a(:x)"), short_));
    DUVFBFSolverCleanseQueries(expiring.record);
    EXPECT_TRUE(DUVFBFSolverUncoverQuery(expiring.record, nullptr, short_));
    clock.advance(0.6);
    DUVFBFSolverCleanseQueries(expiring.record);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(expiring.record, nullptr, short_));
    EXPECT_EQ(expiring.scraps.size(), 1u);
}

// The branches of a question's record kept compact while they wait (DUVTWaitingBranch), or only
// those kept as their answer alone.
size_t compactBranches(RecordingHost& host, bool answersOnly = false) {
    size_t count = 0;
    host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
        for (uint64_t g = 0; g < query->goalCount(); ++g) {
            DUVTBFSolverGoalList::Waiting waiting;
            count += query->waitingAtIndex(g, &waiting) && (!answersOnly || !waiting.mKept);
        }
    });
    return count;
}

// A branch waiting on another label's answers keeps no sub-query of its own, and waits compact (the
// goal it branched from, the answer it took, the bindings that added): it is made again when it
// must be sent, withdrawn or answered. A provider that joins later is asked each waiting branch's
// sub-query as it was first sent (its terms, its free variable, its context), each branch still
// takes the answers of every provider, and the question's end withdraws every branch's context.
TEST(GoalSolving, BranchesWaitingOnAnotherLabelAreAskedAgainAndWithdrawn) {
    RecordingHost host;
    DUVCContext* context = newContext();
    DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x, :y)"), context);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1, :y)", "#b(2, :y)"));
    EXPECT_EQ(compactBranches(host, true), 2u);
    BUXCGuid* joined = BUXCGuid::staticGuid();
    DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), BUXCObjectArray::arrayWithObjects(joined, nullptr));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1, :y)", "#b(2, :y)", "#b(1, :y)", "#b(2, :y)"));
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(host.queries[i + 2]->context()->compareTo(host.queries[i]->context()), 0) << i;
        EXPECT_EQ(host.targets[i - 1].get(), joined);
    }
    EXPECT_EQ(compactBranches(host), 2u);
    // each branch takes the answers of the provider it asked first and of the one that joined
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1, 5)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"b(2, 7)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"b(1, 6)", "b(1, 5)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5) := 1.00", "r(2, 7) := 1.00", "r(1, 6) := 1.00"));
    EXPECT_EQ(compactBranches(host), 2u);
    // a repeat is still dropped: the record's set of conclusions sent is the branches' own
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(2, 7)"}));
    EXPECT_THAT(host.published, SizeIs(3));
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, context));
    ASSERT_EQ(host.scraps.size(), 2u);
    std::map<std::string, size_t> withdrawn;
    for (auto& scrap : host.scraps) withdrawn[show(scrap->label())] = scrap->awaiting()->count();
    EXPECT_THAT(withdrawn, ElementsAre(std::pair<const std::string, size_t>("a", 1u),
                                       std::pair<const std::string, size_t>("b", 2u)));
}

// The waiting branches of a question's record by the answers each keeps since the goal it is kept
// against, and the goals that wait whole beside them.
std::map<uint32_t, size_t> branchesByTaken(RecordingHost& host, size_t* goals) {
    std::map<uint32_t, size_t> counts;
    *goals = 0;
    host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
        for (uint64_t g = 0; g < query->goalCount(); ++g) {
            DUVTBFSolverGoalList::Waiting waiting;
            if (query->waitingAtIndex(g, &waiting)) ++counts[waiting.taken()];
            else if (query->goalAtIndex(g)) ++*goals;
        }
    });
    return counts;
}

// A join of three premises keeps no branch whole while it waits: one on the middle premise as
// the answer it took, one on the last premise with both answers since the question's goal, also
// after it was made a goal again for several answers at once. Each still concludes with the
// least truth of its three answers, a provider joining either label later is asked each
// branch's sub-query in its own words and context, and the question's end withdraws every one.
TEST(GoalSolving, ThreeWayJoinBranchesWaitCompactOnEveryPremise) {
    RecordingHost host;
    DUVCContext* context = newContext();
    DUVFBFSolverDerive(host.record, question("#a(:x), #b(:x, :y), #c(:y, :z)"), context);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2) := 0.5"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1, :y)", "#b(2, :y)"));
    size_t goals = 0;
    EXPECT_THAT(branchesByTaken(host, &goals), ElementsAre(std::pair<const uint32_t, size_t>(1u, 2u)));
    EXPECT_EQ(goals, 1u);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1, 5) := 0.8", "b(1, 6)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(2, 7)"}));
    ASSERT_THAT(host.queryTexts(),
                ElementsAre("#a(:x)", "#b(1, :y)", "#b(2, :y)", "#c(5, :z)", "#c(6, :z)", "#c(7, :z)"));
    EXPECT_THAT(branchesByTaken(host, &goals), ElementsAre(std::pair<const uint32_t, size_t>(1u, 2u),
                                                           std::pair<const uint32_t, size_t>(2u, 3u)));
    EXPECT_EQ(goals, 1u);

    // Providers join both labels: every branch is asked again as it was first.
    BUXCObjectArray* joined = BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr);
    DUVFBFSolverRestateQueries(host.record, BUX_STR("c"), joined);
    DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), joined);
    ASSERT_EQ(host.queries.size(), 11u);
    std::vector<std::string> sent = host.queryTexts();
    for (size_t i = 6; i < 11; ++i) {
        size_t first = i < 9 ? i - 3 : i - 8;
        EXPECT_EQ(sent[i], sent[first]) << i;
        EXPECT_EQ(host.queries[i]->context()->compareTo(host.queries[first]->context()), 0) << i;
    }
    EXPECT_THAT(branchesByTaken(host, &goals), ElementsAre(std::pair<const uint32_t, size_t>(1u, 2u),
                                                           std::pair<const uint32_t, size_t>(2u, 3u)));

    // One answer, several answers, an answer from the provider that joined, and a new answer on
    // the middle premise from it.
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"c(5, 9) := 0.7"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"c(6, 3)", "c(6, 4) := 0.2"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[8], {"c(7, 1)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[9], {"b(1, 8)"}));
    ASSERT_EQ(host.queryTexts().back(), "#c(8, :z)");
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries.back(), {"c(8, 2) := 0.9"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5, 9) := 0.70", "r(1, 6, 3) := 1.00", "r(1, 6, 4) := 0.20",
                                            "r(2, 7, 1) := 0.50", "r(1, 8, 2) := 0.90"));
    EXPECT_THAT(branchesByTaken(host, &goals), ElementsAre(std::pair<const uint32_t, size_t>(1u, 2u),
                                                           std::pair<const uint32_t, size_t>(2u, 4u)));
    EXPECT_EQ(goals, 1u);

    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, context));
    std::map<std::string, size_t> withdrawn;
    for (auto& scrap : host.scraps) withdrawn[show(scrap->label())] += scrap->awaiting()->count();
    EXPECT_THAT(withdrawn, ElementsAre(std::pair<const std::string, size_t>("a", 1u),
                                       std::pair<const std::string, size_t>("b", 2u),
                                       std::pair<const std::string, size_t>("c", 4u)));
}

// Waiting branches that share a page of positions share the goal they branched from and the
// count of joins their sub-queries were routed with; one whose own differ (a second rule's goal
// branching among them, a set routed after a provider joined) keeps its own. A provider that joins
// later is asked exactly the branches routed before it joined, in their own words and contexts,
// every branch concludes by its own rule, and withdrawing names every one.
TEST(GoalSolving, WaitingBranchesKeepTheirOwnParentAndJoins) {
    RecordingHost host;
    host.together = {"b"};
    host.joins = 4;
    host.joinsPerSet = 1;
    DUVCQuery* query = incoming("#r(:p, :q)");
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#a(:x), #b(:x, :y)"), query);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#c(:y, :x), #b(:y, :x)"), query);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#c(:y, :x)"));
    // In one item: two answers of the second rule's goal, then 300 of the first's. Their branches
    // ask in two sets (routed with 4 and 5 joins); the first page of positions holds branches of
    // both goals, the last branches of both sets.
    std::vector<std::string> facts;
    for (int i = 0; i < 300; ++i) facts.push_back("a(" + std::to_string(i) + ")");
    std::vector<const char*> answers;
    for (auto& text : facts) answers.push_back(text.c_str());
    DUVFBFSolverHoldBegin(host.record);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"c(u, 1000)", "c(w, 1001)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], answers));
    DUVFBFSolverHoldEnd(host.record);
    ASSERT_EQ(host.inquiries, (std::vector<size_t>{256, 46}));
    ASSERT_EQ(host.queries.size(), 304u);
    std::vector<std::string> sent = host.queryTexts();
    EXPECT_EQ(sent[2], "#b(u, 1000)");
    EXPECT_EQ(sent[4], "#b(0, :y)");
    EXPECT_EQ(compactBranches(host), 302u);
    // pages 1 to 3 and the first branches of pages 0 and 4 keep nothing but their answers
    EXPECT_EQ(compactBranches(host, true), 2u + 192u + 2u);
    auto contextOf = [&](size_t i) { return show(host.queries[i]->context()); };

    // A provider that joined after the first set: exactly its 256 are asked again.
    BUXCObjectArray* joined = BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr);
    host.joinStamp = 5;
    DUVFBFSolverRestateQueries(host.record, BUX_STR("b"), joined);
    ASSERT_EQ(host.queries.size(), 304u + 256u);
    std::vector<std::string> again = host.queryTexts();
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(again[304 + i], sent[2 + i]) << i;
        EXPECT_EQ(contextOf(304 + i), contextOf(2 + i)) << i;
    }
    EXPECT_EQ(compactBranches(host), 302u);

    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[304], {"b(u, 1000)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[257], {"b(253, 7)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[258], {"b(254, 8)", "b(254, 9)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[303], {"b(299, 1)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"b(w, 1001) := 0.5"}));
    EXPECT_THAT(host.replyTexts(), ElementsAre("r(1000, u) := 1.00", "r(253, 7) := 1.00", "r(254, 8) := 1.00",
                                               "r(254, 9) := 1.00", "r(299, 1) := 1.00", "r(1001, w) := 0.50"));
    EXPECT_EQ(compactBranches(host), 302u);

    DUVFBFSolverDiscardQuery(host.record, query);
    std::map<std::string, size_t> withdrawn;
    for (auto& scrap : host.scraps) withdrawn[show(scrap->label())] += scrap->awaiting()->count();
    EXPECT_THAT(withdrawn, ElementsAre(std::pair<const std::string, size_t>("a", 1u),
                                       std::pair<const std::string, size_t>("b", 302u),
                                       std::pair<const std::string, size_t>("c", 1u)));
}

// A join's branches that go straight from the goal they branch from and the answer they took to
// their sub-query (no goal of their own: their sub-queries travel together) wait exactly as the
// branches made as goals do (their sub-queries alone): the same sub-queries in the same contexts,
// a failing answer among them still publishing its failed conclusion without shifting the
// positions, each branch taking one statement or several from every provider (a failing one and
// one that does not unify among them, each taken in order), a provider that joins later asked
// each branch again, and a cut withdrawing every one of them.
TEST(GoalSolving, JoinBranchesMadeWithoutAGoalWaitAsGoalsDo) {
    struct Seen {
        std::vector<std::string> asked, contexts, replies, published;
        std::map<std::string, size_t> withdrawn;
        bool takenAfterCut = true;
    };
    auto run = [](bool together) {
        Seen seen;
        RecordingHost host;
        if (together) host.together = {"b"};
        DUVCQuery* query = incoming("#r(:v)");
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x), #b(:x)"), query);
        DUVFBFSolverProcessReply(host.record,
                                 host.replyTo(host.queries[0], {"a(1)", "a(2) := 0", "a(g(3))", "a(4)"}));
        // a provider of b joins: each waiting branch is asked again, in its own context
        DUVFBFSolverRestateQueries(host.record, BUX_STR("b"),
                                   BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
        seen.asked = host.queryTexts();
        // the goal's index the context carries (each record has a GUID of its own)
        for (auto& each : host.queries) {
            std::string context = show(each->context());
            seen.contexts.push_back(context.substr(context.find('.')));
        }
        if (host.queries.size() != 7) return seen;
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"b(1) := 0.5"}));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"b(1) := 0.75"}));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"b(g(3))", "b(g(3)) := 0.25"}));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[6], {"b(4) := 0", "b(4) := 0.5", "b(5)"}));
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#fast(:x)^, #then(:x)"), query);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[7], {"fast(5)"}));
        for (auto& scrap : host.scraps) seen.withdrawn[show(scrap->label())] += scrap->awaiting()->count();
        seen.takenAfterCut = DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"b(4)"}));
        seen.replies = host.replyTexts();
        seen.published = host.published;
        return seen;
    };
    Seen alone = run(false);
    Seen together = run(true);
    EXPECT_THAT(alone.asked, ElementsAre("#a(:x)", "#b(1)", "#b(g(3))", "#b(4)", "#b(1)", "#b(g(3))", "#b(4)"));
    EXPECT_EQ(alone.contexts[4], alone.contexts[1]);
    EXPECT_EQ(alone.contexts[6], alone.contexts[3]);
    EXPECT_THAT(alone.published, ElementsAre("r(2) := 0.00", "r(1) := 0.50", "r(1) := 0.75", "r(g(3)) := 1.00",
                                             "r(g(3)) := 0.25", "r(4) := 0.00", "r(4) := 0.50"));
    EXPECT_THAT(alone.withdrawn, ElementsAre(std::pair<const std::string, size_t>("a", 1u),
                                             std::pair<const std::string, size_t>("b", 3u)));
    EXPECT_FALSE(alone.takenAfterCut);
    for (auto [what, a, b] : {std::tuple{"asked", alone.asked, together.asked},
                              std::tuple{"contexts", alone.contexts, together.contexts},
                              std::tuple{"replies", alone.replies, together.replies},
                              std::tuple{"published", alone.published, together.published}})
        EXPECT_EQ(a, b) << what;
    EXPECT_EQ(alone.withdrawn, together.withdrawn);
    EXPECT_EQ(alone.takenAfterCut, together.takenAfterCut);

    // A cut in the same item as the branching withdraws the branches whose sub-queries are still
    // gathered (they go out first, then the scrap that names them), and they take no reply after.
    for (bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "gathered" : "alone");
        RecordingHost host;
        if (gathered) host.together = {"b"};
        DUVCQuery* query = incoming("#r(:v)");
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x), #b(:x)"), query);
        DUVFBFSolverHoldBegin(host.record);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)", "a(3)"}));
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#fast(:x)^, #then(:x)"), query);
        std::vector<std::string> asked = host.queryTexts();
        size_t fast = std::find(asked.begin(), asked.end(), "#fast(:x)^") - asked.begin();
        ASSERT_LT(fast, asked.size());
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[fast], {"fast(5)"}));
        DUVFBFSolverHoldEnd(host.record);
        std::map<std::string, size_t> withdrawn;
        for (auto& scrap : host.scraps) withdrawn[show(scrap->label())] += scrap->awaiting()->count();
        EXPECT_THAT(withdrawn, ElementsAre(std::pair<const std::string, size_t>("a", 1u),
                                           std::pair<const std::string, size_t>("b", 3u)));
        asked = host.queryTexts();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "#b(2)"), 1);
        size_t b2 = std::find(asked.begin(), asked.end(), "#b(2)") - asked.begin();
        ASSERT_LT(b2, asked.size());
        EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[b2], {"b(2)"})));
        EXPECT_THAT(host.published, IsEmpty());
    }
}

// Answers to a set of sub-queries are taken one after another with one intake, as a holder's
// replies to the set come: each finds the record as it is then, and one that its asker dropped
// meanwhile (between two deliveries of the bundle) takes nothing more.
TEST(GoalSolving, AnswersTakenTogetherFindTheirRecordAsItIsThen) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "kept");
        RecordingHost host;
        host.together = {"b"};
        DUVCQuery* query = incoming("#r(:v)");
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x), #b(:x)"), query);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"a(1)", "a(2)", "a(3)"}));
        ASSERT_THAT(host.queryTexts(), ElementsAre("#a(:x)", "#b(1)", "#b(2)", "#b(3)"));
        DUVTBFSolverIntake intake;
        std::vector<bool> taken;
        for (size_t i = 1; i <= 3; ++i) {
            if (dropped && i == 2) DUVFBFSolverDiscardQuery(host.record, query);
            DUVCContext* context = host.queries[i]->context();
            DUVCStatement* answer = fact(("b(" + std::to_string(i) + ") := 0.5").c_str());
            taken.push_back(
                DUVFBFSolverProcessStatements(host.record, context->guid(), context->uid(), &answer, 1, &intake));
        }
        if (dropped) {
            EXPECT_THAT(taken, ElementsAre(true, false, false));
            EXPECT_THAT(host.published, ElementsAre("r(1) := 0.50"));
        } else {
            EXPECT_THAT(taken, ElementsAre(true, true, true));
            EXPECT_THAT(host.published, ElementsAre("r(1) := 0.50", "r(2) := 0.50", "r(3) := 0.50"));
        }
    }
}

// A cut withdraws the compact branches started before the cutting goal as it withdraws goals, and
// their replies are not taken afterwards.
TEST(GoalSolving, ACutWithdrawsCompactBranchesBeforeIt) {
    RecordingHost host;
    DUVCQuery* query = incoming("#r(:v)");
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#slow(:x), #more(:x, :y)"), query);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"slow(1)", "slow(2)"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#slow(:x)", "#more(1, :y)", "#more(2, :y)"));
    EXPECT_EQ(compactBranches(host), 2u);
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#fast(:x)^, #then(:x)"), query);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[3], {"fast(5)"}));
    std::map<std::string, size_t> withdrawn;
    for (auto& scrap : host.scraps) withdrawn[show(scrap->label())] += scrap->awaiting()->count();
    EXPECT_THAT(withdrawn, ElementsAre(std::pair<const std::string, size_t>("more", 2u),
                                       std::pair<const std::string, size_t>("slow", 1u)));
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"more(1, 7)"})));
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"more(2, 7)", "more(2, 8)"})));
    EXPECT_THAT(host.published, IsEmpty());
}

// Records expire at their own time, each pulse taking only those due; the records that go in one
// pulse (or when the solver is detached) withdraw their pending sub-queries with one scrap per
// label, naming every context.
TEST(GoalSolving, RecordsExpireAtTheirTimeAndWithdrawTogether) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    RecordingHost host;
    auto ask = [&](const char* goals, float ttl) {
        host.iTTL = ttl;
        DUVCContext* context = newContext();
        EXPECT_TRUE(DUVFBFSolverDerive(host.record, question(goals), context));
        return context;
    };
    DUVCContext* shortA = ask("#a(:x)", 0.05f);
    DUVCContext* shortB = ask("#b(:x)", 0.05f);
    DUVCContext* shortA2 = ask("#a(:x), #b(:x)", 0.05f);
    DUVCContext* revoked = ask("#a(:x)", 0.05f);
    DUVCContext* lasting = ask("#a(:x)", 30.0f);
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, revoked));
    host.scraps.clear();
    DUVFBFSolverCleanseQueries(host.record);
    EXPECT_THAT(host.scraps, IsEmpty());
    clock.advance(0.6);
    DUVFBFSolverCleanseQueries(host.record);
    for (DUVCContext* gone : {shortA, shortB, shortA2, revoked})
        EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, gone));
    EXPECT_TRUE(DUVFBFSolverUncoverQuery(host.record, nullptr, lasting));
    auto scrapped = [&] {
        std::map<std::string, std::multiset<std::string>> byLabel;
        for (auto& scrap : host.scraps) {
            auto& contexts = byLabel[show(scrap->label())];
            EXPECT_TRUE(contexts.empty()) << "a second scrap for " << show(scrap->label());
            for (uint64_t i = 0; i < scrap->awaiting()->count(); ++i)
                contexts.insert(show(static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(i))->guid()));
        }
        return byLabel;
    };
    auto guids = [](std::initializer_list<DUVCQuery*> asked) {
        std::multiset<std::string> out;
        for (DUVCQuery* query : asked) out.insert(show(query->context()->guid()));
        return out;
    };
    // queries[0..4]: the first premise of each question, in order
    ASSERT_EQ(host.queries.size(), 5u);
    auto expired = scrapped();
    EXPECT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired["a"], guids({host.queries[0].get(), host.queries[2].get()}));
    EXPECT_EQ(expired["b"], guids({host.queries[1].get()}));
    // later pulses find nothing more due
    host.scraps.clear();
    DUVFBFSolverCleanseQueries(host.record);
    EXPECT_THAT(host.scraps, IsEmpty());

    // detaching withdraws what is left the same way
    host.iTTL = 30.0f;
    DUVFBFSolverDerive(host.record, question("#a(:x)"), newContext());
    DUVFBFSolverDerive(host.record, question("#b(:x)"), newContext());
    ASSERT_EQ(host.queries.size(), 7u);
    DUVFBFSolverDiscardAllQueries(host.record);
    auto discarded = scrapped();
    EXPECT_EQ(discarded.size(), 2u);
    EXPECT_EQ(discarded["a"], guids({host.queries[4].get(), host.queries[5].get()}));
    EXPECT_EQ(discarded["b"], guids({host.queries[6].get()}));
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, lasting));
}

// Continuations never nest on the worker's stack: a rule of many premises, each answered twice in
// place (the second answer failing), and a premise answered by a very long reply, solved on a
// thread whose stack is far too small for one C++ frame per continuation.
TEST(GoalSolving, LongChainsAndManyAnswersNeedNoDeepStack) {
    struct Outcome {
        std::vector<std::string> chain;
        size_t wide = 0;
    } outcome;
    auto body = [](void* argument) -> void* {
        auto* out = static_cast<Outcome*>(argument);
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        std::string text;
        for (int i = 0; i < 1000; ++i) text += i ? ", firstonly(1)" : "firstonly(1)";
        {
            RecordingHost host;
            DUVFBFSolverDerive(host.record, question(text.c_str()), DUVCContext::context());
            out->chain = host.published;
        }
        {
            RecordingHost wide;
            DUVFBFSolverDerive(wide.record, question("#a(:x)"), DUVCContext::context());
            BUXCObjectArray* answers = BUXCObjectArray::arrayWithCapacity(50000);
            DUVCStatement* one = fact("a(1)");
            for (int i = 0; i < 50000; ++i) answers->append(one);
            DUVCQuery* asked = wide.queries[0];
            DUVFBFSolverProcessReply(wide.record, DUVCReply::replyWithLabel_statements_context_andTTL(
                                                     asked->label(), answers, asked->context(), 10.0f));
            out->wide = wide.replies.size();
        }
        if (pool) pool->release();
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &outcome), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_THAT(outcome.chain, ElementsAre("r() := 1.00"));
    // the same conclusion 50,000 times is replied once
    EXPECT_EQ(outcome.wide, 1u);
}
