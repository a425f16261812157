// The goal-solving steps, driven through a recording host: questions, incoming queries and
// forward chaining; built-ins in place and offloaded; replies and branching; cut; completion with
// the minimum truth; failed conclusions; housekeeping.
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

DUVCContext* newContext() {
    return DUVCContext::context();
}

// Captures the console lines printed while the body runs.
template <class F>
std::string consoleOf(F body) {
    testing::internal::CaptureStdout();
    body();
    BUXFConsoleFlush();
    return testing::internal::GetCapturedStdout();
}

DUVCQuery* incoming(const char* goal, DUVCContext* context = nullptr) {
    DUVCPrototype* q = question(goal);
    return DUVCQuery::queryWithPredicate_context_andTTL(q->predicates()->fetchAtIndex(0),
                                                       context ? context : newContext(), 10.0f);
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

// A rule of one premise concludes from the statement at once: the premise's negation and limit
// give the truth as for any goal, and the conclusion goes out in a squib with the time left.
TEST(GoalSolving, AOnePremiseForwardRuleConcludesAtOnce) {
    struct Case {
        const char* premise;
        const char* statement;
        const char* expected;  // "" when nothing is concluded
        const char* head = "[:x]";
    } cases[] = {
        {"@m(:x)", "m(1) := 0.7", "r(1) := 0.70"},
        {"!@m(:x)", "m(1) := 0.3", "r(1) := 0.70"},
        {"!@m(:x)", "m(1) := 1.0", "r(1) := 0.00"},
        {"@m(:x) <0.5|1>", "m(1) := 0.6", "r(1) := 0.60"},
        {"@m(:x) <0.5|1>", "m(1) := 0.2", ""},  // outside the limit: not taken
        // taken (0.8 lies inside the limit), but 1 - 0.8 lies outside and counts as 0
        {"!@m(:x) <0.5|1>", "m(1) := 0.8", "r(1) := 0.00"},
        {"@m(:x, :x)", "m(1, 2)", ""},  // does not unify
        {"@m(:x)", "m(1, 2)", ""},      // another length
        {"@n(:x)", "m(1)", ""},         // another label
        // heads that pass on the statement's terms, or not quite
        {"@m(:x, :y)", "m(1, 2) := 0.5", "r(1, 2) := 0.50", "[:x, :y]"},
        {"@m(:x, :y)", "m(1, 2)", "r(2, 1) := 1.00", "[:y, :x]"},
        {"@m(:x, :y)", "m(1, 3)", "r(1, 3) := 1.00", "[:x, 3]"},
        {"@m(:x, :y)", "m(1, [2, 3])", "r(1, [2, 3]) := 1.00", "[:x, :y]"},
        {"!@m(:x, :y)", "m(1, 2) := 0.2", "r(1, 2) := 0.80", "[:x, :y]"},
        {"@m(:x, :y) <0.5|1>", "m(1, 2) := 0.2", "", "[:x, :y]"},
        {"@m(:x, :x)", "m(1, 2)", "", "[:x, :x]"},
        {"@m(:x, :x)", "m(1, 1)", "r(1, 1) := 1.00", "[:x, :x]"},
        {"@m(:x, :y)", "m(1, :w)", "r(1, :y) := 1.00", "[:x, :y]"},  // a free term binds the other way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.premise) + " with " + c.statement);
        RecordingHost host;
        EXPECT_TRUE(DUVFBFSolverExecuteWithStatement(host.record, rule(c.head, c.premise), fact(c.statement),
                                                     BUXFNowInS(), 10.0f));
        EXPECT_THAT(host.queries, IsEmpty());
        EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
        if (!*c.expected) {
            EXPECT_THAT(host.published, IsEmpty());
            EXPECT_THAT(host.squibs, IsEmpty());
            continue;
        }
        EXPECT_THAT(host.published, ElementsAre(c.expected));
        ASSERT_EQ(host.squibs.size(), 1u);
        EXPECT_EQ(show(host.squibs[0]->statements()->fetchAtIndex(0)), c.expected);
        EXPECT_GT(host.squibs[0]->ttl(), 9.0f);
        EXPECT_LE(host.squibs[0]->ttl(), 10.0f);
    }
}

TEST(GoalSolving, ForwardChainingStartsAtEveryPremiseTheStatementMatches) {
    struct Case {
        const char* statement;
        std::vector<std::string> asked;
    } cases[] = {
        {"m(1)", {"#f(1)"}},           // middle premise: the first, then the last
        {"f(1)", {"@m(1)"}},           // first premise: the second, then the third
        {"l(1)", {"@m(1)"}},           // last premise: backward
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        RecordingHost host;
        DUVCPrototype* r = rule("[:x]", "#f(:x), @m(:x), #l(:x)");
        EXPECT_TRUE(DUVFBFSolverExecuteWithStatement(host.record, r, fact(c.statement), BUXFNowInS(), 10.0f));
        EXPECT_EQ(host.queryTexts(), c.asked);
    }
    // the middle start answers f, then l, and publishes a squib
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x]", "#f(:x), @m(:x), #l(:x)"), fact("m(1) := 0.9"),
                                     BUXFNowInS(), 10.0f);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1) := 0.8"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1)", "#l(1)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"l(1)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1) := 0.80"));
    ASSERT_EQ(host.squibs.size(), 1u);
    EXPECT_THAT(host.replies, IsEmpty());
    // a statement matching two premises starts two goals
    RecordingHost twice;
    DUVFBFSolverExecuteWithStatement(twice.record, rule("[:x, :y]", "@m(:x), @m(:y)"), fact("m(2)"), BUXFNowInS(),
                                     10.0f);
    EXPECT_THAT(twice.queryTexts(), ElementsAre("@m(:y)", "@m(:x)"));
    // a start that waits for an answer keeps its record; one that concluded at once keeps none
    EXPECT_EQ(host.record->queries.count(), 1u);
    RecordingHost done;
    DUVFBFSolverExecuteWithStatement(done.record, rule("[:x]", "@m(:x), yes(:x)"), fact("m(4)"), BUXFNowInS(), 10.0f);
    EXPECT_THAT(done.published, ElementsAre("r(4) := 1.00"));
    EXPECT_EQ(done.record->queries.count(), 0u);
    // no time left: the hook still hears the conclusion, no squib goes out
    RecordingHost late;
    DUVFBFSolverExecuteWithStatement(late.record, rule("[:x]", "@m(:x)"), fact("m(3)"), BUXFNowInS() - 20.0, 15.0f);
    EXPECT_THAT(late.published, ElementsAre("r(3) := 1.00"));
    EXPECT_THAT(late.squibs, IsEmpty());
}

// A forward start keeps no copy of the sub-query it waits on: when a provider joins, and when the
// record goes, the query is made again with the predicate and context of the one sent.
TEST(GoalSolving, AForwardStartRestatesAndWithdrawsTheQueryItSent) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", "@m(:x), #f(:x, :y)"), fact("m(1)"), BUXFNowInS(),
                                     0.05f);
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x]", "#g(:x), @m(:x)"), fact("m(2)"), BUXFNowInS(), 0.05f);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1, :y)", "#g(2)"));
    // both wait (the first in its compact form)
    EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 2u);
    // a provider of f joining is sent the first query again, alike
    BUXCGuid* provider = BUXCGuid::staticGuid();
    DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), BUXCObjectArray::arrayWithObjects(provider, nullptr));
    ASSERT_EQ(host.queries.size(), 3u);
    EXPECT_EQ(show(host.queries[2]->predicate()), show(host.queries[0]->predicate()));
    EXPECT_EQ(host.queries[2]->context()->compareTo(host.queries[0]->context()), 0);
    ASSERT_EQ(host.targets.size(), 1u);
    EXPECT_EQ(host.targets[0].get(), provider);
    // its answer reaches the waiting goal, which still waits for other providers
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"f(1, 5) := 0.5"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5) := 0.50"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 6)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5) := 0.50", "r(1, 6) := 1.00"));
    // expiry withdraws both with one scrap per label, naming the contexts sent
    clock.advance(0.6);
    DUVFBFSolverCleanseQueries(host.record);
    EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
    std::map<std::string, std::string> scrapped;
    for (auto& scrap : host.scraps) {
        ASSERT_EQ(scrap->awaiting()->count(), 1u);
        auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(0));
        scrapped[show(scrap->label())] = context->compareTo(host.queries[show(scrap->label()) == "f" ? 0 : 1]->context())
                                              ? "another context"
                                              : "the context sent";
    }
    EXPECT_EQ(scrapped, (std::map<std::string, std::string>{{"f", "the context sent"}, {"g", "the context sent"}}));
}

// A waiting forward start is kept in a compact form between the messages that reach it and made
// again for each: its answers, the failed conclusions it holds and the query it withdraws are
// those of the record it was.
TEST(GoalSolving, AForwardStartKeptCompactAnswersAsItsRecordDid) {
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y, :w]", "@m(:x), #f(:x, :y)"), fact("m(1) := 0.8"),
                                     BUXFNowInS(), 30.0f);
    ASSERT_EQ(host.queries.size(), 1u);
    // answers by separate replies; a head variable left free is pinned, in each, to the binding
    // table the query was sent from (its free variable carries the same pinning)
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 5) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 6)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5, :w) := 0.50", "r(1, 6, :w) := 0.80"));
    auto pinningAt = [](DUVCList* terms, uint64_t index) {
        DUVCVariable* v = terms->fetchAtIndex(index)->asVariable();
        return v ? v->pinning() : 0;
    };
    uint64_t asked = pinningAt(host.queries[0]->predicate()->terms(), 1);
    EXPECT_NE(asked, 0u);
    ASSERT_EQ(host.squibs.size(), 2u);
    for (auto& squib : host.squibs) {
        auto* conclusion = static_cast<DUVCStatement*>(squib->statements()->fetchAtIndex(0));
        EXPECT_EQ(pinningAt(conclusion->terms(), 2), asked);
    }
    // a failing answer is published once, however often it comes
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 7) := 0.0"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 7) := 0.0"}));
    ASSERT_EQ(host.published.size(), 3u);
    EXPECT_NE(host.published[2].find(":= 0.00"), std::string::npos);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 8)"}));
    EXPECT_EQ(host.published.size(), 4u);
    // a reply to a position it has not is not taken
    DUVCContext* other = DUVCContext::contextWithGuid_andCode(host.queries[0]->context()->guid(), BUXTCode::make(9, 0, 0));
    EXPECT_FALSE(DUVFBFSolverProcessReply(
        host.record, DUVCReply::replyWithLabel_statements_context_andTTL(
                         BUX_STR("f"), BUXCObjectArray::arrayWithObjects(fact("f(1, 9)"), nullptr), other, 10.0f)));
    EXPECT_EQ(host.published.size(), 4u);

    // another start that only ever waits is withdrawn when the solver is detached, with the
    // context it was sent
    RecordingHost quiet;
    DUVFBFSolverExecuteWithStatement(quiet.record, rule("[:x, :y]", "@m(:x), #f(:x, :y)"), fact("m(2)"), BUXFNowInS(),
                                     30.0f);
    DUVFBFSolverExecuteWithStatement(quiet.record, rule("[:x, :y]", "@m(:x), #g(:x, :y)"), fact("m(3)"), BUXFNowInS(),
                                     30.0f);
    ASSERT_EQ(quiet.queries.size(), 2u);
    EXPECT_TRUE(DUVFBFSolverHasRecord(quiet.record, quiet.queries[0]->context()->guid()));
    DUVFBFSolverDiscardAllQueries(quiet.record);
    EXPECT_FALSE(DUVFBFSolverHasRecord(quiet.record, quiet.queries[0]->context()->guid()));
    std::map<std::string, uint64_t> scrapped;
    for (auto& scrap : quiet.scraps) {
        ASSERT_EQ(scrap->awaiting()->count(), 1u);
        auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(0));
        DUVCQuery* sent = quiet.queries[show(scrap->label()) == "f" ? 0 : 1].get();
        EXPECT_EQ(context->compareTo(sent->context()), 0) << show(scrap->label());
        ++scrapped[show(scrap->label())];
    }
    EXPECT_EQ(scrapped, (std::map<std::string, uint64_t>{{"f", 1}, {"g", 1}}));
    EXPECT_EQ(quiet.record->queries.count() + quiet.record->waits.count(), 0u);
}

// A reply to a compact forward start concludes as the record made again would: truth the least
// of the two answers (a negated premise counting 1 - v, a value outside a premise's limit 0); an
// answer that holds leaves the start compact, a failing one publishes the failed conclusion,
// which the start's record then holds (it stays whole).
TEST(GoalSolving, ARepliedCompactStartConcludesAsItsRecordWould) {
    struct Case {
        const char* premises;
        const char* start;
        const char* answer;
        const char* published;
        bool compact;  // afterwards
    } cases[] = {
        {"@m(:x), #f(:x, :y)", "m(1) := 0.8", "f(1, 5) := 0.5", "r(1, 5) := 0.50", true},
        {"@m(:x), #f(:x, :y)", "m(1) := 0.4", "f(1, 5) := 0.9", "r(1, 5) := 0.40", true},
        {"@m(:x), !#f(:x, :y)", "m(1)", "f(1, 5) := 0.3", "r(1, 5) := 0.70", true},
        {"@m(:x), #f(:x, :y) <0.5|1>", "m(1)", "f(1, 5) := 0.6", "r(1, 5) := 0.60", true},
        {"@m(:x), !#f(:x, :y) <0.5|1>", "m(1)", "f(1, 5) := 0.8", "r(1, 5) := 0.00", true},
        {"@m(:x), !#f(:x, :y)", "m(1)", "f(1, 5) := 1.0", "r(1, 5) := 0.00", false},
        {"@m(:x), #f(:x, :y)", "m(1)", "f(1, 5) := 0.0", "r(1, 5) := 0.00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.premises) + " from " + c.start + " with " + c.answer);
        RecordingHost host;
        DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", c.premises), fact(c.start), BUXFNowInS(),
                                         30.0f);
        ASSERT_EQ(host.queries.size(), 1u);
        ASSERT_EQ(host.record->waits.count(), 1u);
        EXPECT_TRUE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {c.answer})));
        EXPECT_THAT(host.published, ElementsAre(c.published));
        ASSERT_EQ(host.squibs.size(), 1u);
        EXPECT_EQ(host.squibs[0]->statements()->count(), 1u);
        EXPECT_EQ(host.record->waits.count(), c.compact ? 1u : 0u);
        EXPECT_EQ(host.record->queries.count(), c.compact ? 0u : 1u);
        // the same answer again: a failed conclusion is sent once, a holding one each time
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {c.answer}));
        EXPECT_EQ(host.published.size(), c.compact ? 2u : 1u);
    }
}

// Forward starts of one demand (a squib of several statements) whose sub-queries go out together
// still wait in their compact form once the demand ends, and remember the joins their set was
// routed with: a provider is asked again only when it joined later, answers conclude as before,
// and expiry withdraws every one with a single scrap.
TEST(GoalSolving, ForwardStartsWhoseQueriesGoTogetherWaitCompact) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "together" : "alone");
        RecordingHost host;
        if (together) host.together.insert("f");
        host.joins = 4;
        DUVCPrototype* r = rule("[:x, :y]", "@m(:x), #f(:x, :y)");
        {
            DUVTBFSolverDemand demand(host.record);
            for (const char* m : {"m(1)", "m(2)", "m(3)"})
                DUVFBFSolverExecuteWithStatement(host.record, r, fact(m), BUXFNowInS(), 0.05f);
        }
        EXPECT_EQ(host.inquiries, together ? std::vector<size_t>{3} : std::vector<size_t>{});
        ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1, :y)", "#f(2, :y)", "#f(3, :y)"));
        EXPECT_EQ(host.record->queries.count(), 0u);
        EXPECT_EQ(host.record->waits.count(), 3u);

        BUXCObjectArray* joined = BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr);
        host.joinStamp = 4;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), joined);
        EXPECT_EQ(host.queries.size(), together ? 3u : 6u) << "asked again though routed after the join";
        size_t sent = host.queries.size();
        host.joinStamp = 5;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), joined);
        EXPECT_EQ(host.queries.size() - sent, 3u) << "not asked again though it joined later";
        EXPECT_EQ(host.record->waits.count(), 3u);

        for (int i = 0; i < 3; ++i) {
            std::string answer = "f(" + std::to_string(i + 1) + ", 7) := 0.5";
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[i], {answer.c_str()}));
        }
        EXPECT_THAT(host.published, ElementsAre("r(1, 7) := 0.50", "r(2, 7) := 0.50", "r(3, 7) := 0.50"));
        EXPECT_EQ(host.record->waits.count(), 3u);

        clock.advance(0.6);
        DUVFBFSolverCleanseQueries(host.record);
        EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
        ASSERT_EQ(host.scraps.size(), 1u);
        EXPECT_EQ(host.scraps[0]->awaiting()->count(), 3u);
    }
}

// Starts of one demand whose sub-queries share the sets sent together, some waiting compact and
// some as whole records (a statement answering a later premise walks back first), keep each the
// count of joins of the set its own query went in: with more than a set's worth, a provider that
// joined between the two sets asks again exactly the queries of the first. A start whose
// statement its premise refuses, or that has no time left, asks nothing and keeps nothing.
TEST(GoalSolving, GatheredForwardStartsKeepTheJoinsOfTheirOwnSet) {
    RecordingHost host;
    host.together.insert("f");
    host.joins = 4;
    host.joinsPerSet = 1;
    DUVCPrototype* compact = rule("[:x, :y]", "@m(:x), #f(:x, :y)");
    DUVCPrototype* whole = rule("[:x, :y]", "#f(:x, :y), @m(:x)");
    const int starts = 150;
    {
        DUVTBFSolverDemand demand(host.record);
        for (int i = 0; i < starts; ++i) {
            std::string m = "m(" + std::to_string(i) + ")";
            for (DUVCPrototype* r : {i % 2 ? whole : compact, i % 2 ? compact : whole})
                DUVFBFSolverExecuteWithStatement(host.record, r, fact(m.c_str()), BUXFNowInS(), 30.0f);
        }
        DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", "@m(7), #f(:x, :y)"), fact("m(8)"), BUXFNowInS(),
                                         30.0f);
        DUVFBFSolverExecuteWithStatement(host.record, compact, fact("m(9)"), BUXFNowInS() - 60.0, 30.0f);
    }
    ASSERT_EQ(host.inquiries, (std::vector<size_t>{kDUVBFSolverInquiriesMax, 2 * starts - kDUVBFSolverInquiriesMax}));
    EXPECT_EQ(host.record->waits.count(), size_t(starts));
    EXPECT_EQ(host.record->queries.count(), size_t(starts));
    size_t sent = host.queries.size();
    host.joinStamp = 5;
    DUVFBFSolverRestateQueries(host.record, BUX_STR("f"),
                               BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
    ASSERT_EQ(host.queries.size() - sent, kDUVBFSolverInquiriesMax);
    std::set<std::string> first, again;
    for (size_t i = 0; i < kDUVBFSolverInquiriesMax; ++i) {
        first.insert(show(host.queries[i]->context()) + " " + show(host.queries[i]->predicate()));
        again.insert(show(host.queries[sent + i]->context()) + " " + show(host.queries[sent + i]->predicate()));
    }
    EXPECT_EQ(again, first);
    // every start still answers from where it waits
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(0, 3)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"f(0, 4)"}));
    EXPECT_THAT(host.published, ElementsAre("r(0, 3) := 1.00", "r(0, 4) := 1.00"));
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

namespace {

// A second sub-query of the question that asked `first`: the same predicate unless another is
// given, its context naming the question's record (or another GUID).
DUVCQuery* askedAgain(DUVCQuery* first, uint32_t uid, const char* goal = nullptr, BUXCGuid* guid = nullptr) {
    DUVCContext* context =
        DUVCContext::contextWithGuid_andCode(guid ? guid : first->context()->guid(), BUXTCode::make(uid, 0, 0));
    DUVCPredicate* predicate = goal ? question(goal)->predicates()->fetchAtIndex(0) : first->predicate();
    return DUVCQuery::queryWithPredicate_context_andTTL(predicate, context, 10.0f);
}

std::vector<std::string> repliesTo(const RecordingHost& host, DUVCContext* context) {
    std::vector<std::string> texts;
    for (auto& reply : host.replies) {
        if (reply->context()->compareTo(context) != 0) continue;
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; i < statements->count(); ++i) texts.push_back(show(statements->fetchAtIndex(i)));
    }
    return texts;
}

}  // namespace

// The host routes every query and reply (none is handled in place): identical sub-queries share
// one solving all the same.
TEST(GoalSolving, IdenticalSubQueriesOfOneQuestionShareOneSolving) {
    RecordingHost host;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* parent = rule("[:x, :y]", "#p(:x, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, parent, first);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7"}));

    // the same sub-goal asked again (its variable named alike or not) joins: it is answered what was concluded so far, asks nothing
    DUVCQuery* second = askedAgain(first, 7, "#r(a, :w)");
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, parent, second));
    EXPECT_EQ(host.queries.size(), 2u);
    EXPECT_THAT(repliesTo(host, second->context()), ElementsAre("r(a, b) := 0.70"));
    DUVCQuery* uncovered = nullptr;
    EXPECT_TRUE(DUVFBFSolverUncoverQuery(host.record, &uncovered, second->context()));
    EXPECT_EQ(uncovered, second);

    // later conclusions reach both askers
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, c)"}));
    EXPECT_THAT(repliesTo(host, first->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));
    EXPECT_THAT(repliesTo(host, second->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));

    // the first asker withdraws: the other one is still served, nothing is withdrawn yet
    DUVFBFSolverDiscardQuery(host.record, first);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, first->context()));
    EXPECT_THAT(host.scraps, IsEmpty());
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, d) := 0.2"}));
    EXPECT_THAT(repliesTo(host, first->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));
    EXPECT_THAT(repliesTo(host, second->context()),
                ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00", "r(a, d) := 0.20"));

    // the last one withdraws: the solving goes with its pending sub-query
    DUVFBFSolverDiscardQuery(host.record, second);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, second->context()));
    ASSERT_EQ(host.scraps.size(), 1u);
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, e)"})));
}

// A node of several children is asked its ancestors once per child. A later ask of the same
// ground terms joins the first one's solving; its sub-query, which the branch holds while it
// waits, is made on that solving's predicate instead of a copy of its own. One of other terms
// keeps its own.
TEST(GoalSolving, ASubQueryThatWillJoinASolvingIsMadeOnItsPredicate) {
    RecordingHost host("anc");
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#anc(:x, r)"), newContext()));
    DUVCPrototype* step = rule("[:x, :y]", "#p(:x, :z), #anc(:z, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[0]);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#anc(:x, r)", "#p(:x, :z)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, m)"}));
    ASSERT_EQ(host.queries.size(), 3u);
    // The first ask of m's ancestors is solved: its record leads.
    DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[2]);
    size_t before = host.queries.size();
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(b, m)", "p(c, n)"}));
    std::vector<std::string> texts = host.queryTexts();
    ASSERT_EQ(texts.size(), before + 2);
    DUVCPredicate* leading = host.queries[2]->predicate();
    for (size_t i = before; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(host.queries[i]->predicate() == leading, texts[i] == texts[2]);
    }
}

namespace {

// The variable at a place of each statement replied to the context, in order.
std::vector<DUVCVariable*> variablesRepliedTo(const RecordingHost& host, DUVCContext* context, uint64_t place) {
    std::vector<DUVCVariable*> found;
    for (auto& reply : host.replies) {
        if (reply->context()->compareTo(context) != 0) continue;
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; i < statements->count(); ++i) {
            DUVBTerm* term = static_cast<DUVCStatement*>(statements->fetchAtIndex(i))->terms()->fetchAtIndex(place);
            found.push_back(term ? term->asVariable() : nullptr);
        }
    }
    return found;
}

bool sameVariable(DUVCVariable* a, DUVCVariable* b) {
    return a && b && a->pinning() == b->pinning() && a->label()->compareTo(b->label()) == 0;
}

}  // namespace

// A conclusion with a free variable keeps the askers that joined: each is sent it with a variable
// of its own in place of the one the first asker's query left free (as a solving of its own would
// have made it), and nothing is solved again. (Solving the joiners anew made a sub-goal that comes
// back to itself over a cycle ask deeper for as long as the question lived.)
TEST(GoalSolving, AJoinedAskerTakesAFreeVariableAsItsOwn) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), newContext()));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* open = rule("[:x, :y]", "#p(:x, :z)");  // the head's :y stays free
    DUVFBFSolverExecuteWithQuery(host.record, open, first);
    DUVCQuery* second = askedAgain(first, 7, "#r(a, :w)");
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, open, second));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, c) := 0.4"}));
    EXPECT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :z)"));
    std::vector<DUVCVariable*> mine = variablesRepliedTo(host, first->context(), 1);
    std::vector<DUVCVariable*> theirs = variablesRepliedTo(host, second->context(), 1);
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    DUVCVariable* asked = first->predicate()->terms()->fetchAtIndex(1)->asVariable();
    DUVCVariable* own = second->predicate()->terms()->fetchAtIndex(1)->asVariable();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(mine[i], nullptr);
        ASSERT_NE(theirs[i], nullptr);
        EXPECT_FALSE(sameVariable(mine[i], theirs[i]));
        // the first asker's own variable comes back to it as the joiner's own
        EXPECT_EQ(sameVariable(mine[i], asked), sameVariable(theirs[i], own));
    }
    EXPECT_THAT(repliesTo(host, second->context()), SizeIs(2));
}

TEST(GoalSolving, ASubQueryIsSolvedOnItsOwnWhenItMayNotJoin) {
    struct Case {
        const char* what;
        const char* goal;  // the second sub-query's predicate; nothing: the first one's
        const char* body;
        bool foreign;      // asked by another elemental's record
    } cases[] = {
        {"another predicate", "#r(b, :y)", "#p(:x, :y)", false},
        {"a variable in place of a value", "#r(:x, :y)", "#p(:x, :y)", false},
        {"one variable twice", "#r(:y, :y)", "#p(:x, :y)", false},
        {"a rule that cuts", nullptr, "#p(:x, :y)^", false},
        {"another question", nullptr, "#p(:x, :y)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), newContext()));
        DUVCQuery* first = host.queries[0];
        DUVCPrototype* body = rule("[:x, :y]", c.body);
        DUVFBFSolverExecuteWithQuery(host.record, body, first);
        ASSERT_EQ(host.queries.size(), 2u);
        BUXCGuid* other = c.foreign ? BUXCGuid::staticGuid() : nullptr;
        DUVFBFSolverExecuteWithQuery(host.record, body, askedAgain(first, 7, c.goal, other));
        EXPECT_EQ(host.queries.size(), 3u);
    }
}

TEST(GoalSolving, RevokingAQuestionDropsEverySolvingOfIt) {
    RecordingHost host;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* parent = rule("[:x, :y]", "#p(:x, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, parent, first);
    DUVCQuery* second = askedAgain(first, 7);
    DUVFBFSolverExecuteWithQuery(host.record, parent, second);
    DUVFBFSolverRevoke(host.record, asking);
    for (DUVCContext* context : {asking, first->context(), second->context()})
        EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, context));
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b)"})));
}
TEST(GoalSolving, ASubGoalThatComesBackJoinsItsOwnSolving) {
    RecordingHost host("reaches");
    DUVCPrototype* base = rule("[:x, :y]", "#parent(:x, :y)");
    DUVCPrototype* left = rule("[:x, :y]", "#reaches(:x, :z), #parent(:z, :y)");
    DUVCQuery* top = incoming("#reaches(a, :y)");
    for (DUVCPrototype* r : {base, left}) DUVFBFSolverExecuteWithQuery(host.record, r, top);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#parent(a, :y)", "#reaches(a, :z)"));
    // the sub-goal is the question itself, its variable aside: it joins instead of asking deeper
    for (DUVCPrototype* r : {base, left}) DUVFBFSolverExecuteWithQuery(host.record, r, host.queries[1]);
    EXPECT_EQ(host.queries.size(), 2u);
    // an answer reaches both askers; taken by the rule itself, it asks the next step
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"parent(a, b) := 0.5"}));
    EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("reaches(a, b) := 0.50"));
    ASSERT_THAT(repliesTo(host, host.queries[1]->context()), ElementsAre("reaches(a, b) := 0.50"));
    DUVFBFSolverProcessReply(host.record, host.replies.back().get());
    EXPECT_THAT(host.queryTexts(), ElementsAre("#parent(a, :y)", "#reaches(a, :z)", "#parent(b, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"parent(b, a)"}));
    EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("reaches(a, b) := 0.50", "reaches(a, a) := 0.50"));
}

TEST(GoalSolving, AnswersToARecordOfTheSolverAreHandedOverWithoutAReply) {
    RecordingHost host;
    host.keepsAnswers = true;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), first);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7", "p(a, c)"}));

    // the sub-query's record answers the question's record in place, in one block
    EXPECT_THAT(host.replyTexts(), IsEmpty());
    ASSERT_EQ(host.kept.size(), 1u);
    RecordingHost::KeptAnswers block = host.kept[0];
    EXPECT_EQ(block.goal, first->context()->uid());
    EXPECT_TRUE(DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get()));
    EXPECT_THAT(repliesTo(host, asking), ElementsAre("r(b) := 0.70", "r(c) := 1.00"));

    // once the question is revoked its record takes nothing more
    DUVFBFSolverRevoke(host.record, asking);
    EXPECT_FALSE(DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get()));
    EXPECT_EQ(host.replies.size(), 1u);
}

namespace {

// A question's record and two levels of a recursive rule below it, answered in place:
// anc(a, :y) -> p(a, b) := 0.9 -> anc(b, :y) -> p(b, c) := 0.6 -> anc(c, :y), which asks p(c, :y).
struct ClimbingChain {
    RecordingHost host{"anc"};
    DUVCPrototype* step = rule("[:x, :y]", "#p(:x, :z), #anc(:z, :y)");
    DUVCQuery* top = incoming("#anc(a, :y)");

    ClimbingChain() {
        host.keepsAnswers = true;
        host.climbs = true;
        DUVFBFSolverExecuteWithQuery(host.record, step, top);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"p(a, b) := 0.9"}));
        DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[1]);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"p(b, c) := 0.6"}));
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), host.queries[3]);
    }
    // The printed statements of an array.
    static std::vector<std::string> texts(BUXCObjectArray* statements) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < statements->count(); ++i) out.push_back(show(statements->fetchAtIndex(i)));
        return out;
    }
    // The conclusions a climb carries to its target.
    static std::vector<std::string> conclusions(const DUVTBFSolverClimbed& climbed) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < climbed.conclusionCount(); ++i) out.push_back(show(climbed.conclusionAt(i)));
        return out;
    }
    // Hands over what was kept level by level, in order, until nothing is left.
    void handOver() {
        for (size_t i = 0; i < host.kept.size(); ++i) {
            RecordingHost::KeptAnswers block = host.kept[i];
            DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get());
        }
        host.kept.clear();
    }
};

}  // namespace

TEST(GoalSolving, AnswersClimbPastLevelsThatOnlyPassThemOn) {
    ClimbingChain chain;
    ASSERT_THAT(chain.host.queryTexts(),
                ElementsAre("#p(a, :z)", "#anc(b, :y)", "#p(b, :z)", "#anc(c, :y)", "#p(c, :y)"));
    RecordingHost& host = chain.host;
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8"}));
    // one hand-over past anc(b, :y) to the question's record, with the least truth on the way
    EXPECT_THAT(host.kept, IsEmpty());
    ASSERT_EQ(host.climbed.size(), 1u);
    EXPECT_THAT(ClimbingChain::conclusions(host.climbed[0]), ElementsAre("anc(a, d) := 0.60"));
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));

    // a failing answer takes every level, each publishing its failed conclusion
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, e) := 0.0"}));
    EXPECT_EQ(host.climbed.size(), 1u);
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60", "anc(a, e) := 0.00"));
    EXPECT_EQ(host.squibs.size(), 3u);

    // the level passed, joined, replays what climbed past it; answers no longer climb past it
    DUVCQuery* again = askedAgain(host.queries[1], 7);
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, chain.step, again));
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()),
                UnorderedElementsAre("anc(b, d) := 0.60", "anc(b, e) := 0.00"));
    host.kept.clear();
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, f) := 0.7"}));
    EXPECT_EQ(host.climbed.size(), 1u);
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()), ElementsAre("anc(c, f) := 0.70"));
}

// A reply of several answers climbs together: the ones that climb in one hand-over, a failing
// one (nothing to conclude from a truth of 0) level by level; the question hears each once.
TEST(GoalSolving, SeveralAnswersClimbTogetherAndTheRestTakeTheLevels) {
    struct Case {
        std::vector<const char*> answers;
        std::vector<std::string> climbed;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {{"p(c, d) := 0.8"}, {"anc(a, d) := 0.60"}, {"anc(a, d) := 0.60"}},
        {{"p(c, d) := 0.8", "p(c, f) := 0.5"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"}},
        {{"p(c, d) := 0.8", "p(c, e) := 0.0", "p(c, f) := 0.5"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50", "anc(a, e) := 0.00"}},
        {{"p(c, e) := 0.0"}, {}, {"anc(a, e) := 0.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answers.size()) + " answers, " + c.answers.back());
        ClimbingChain chain;
        RecordingHost& host = chain.host;
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], c.answers));
        if (c.climbed.empty()) {
            EXPECT_THAT(host.climbed, IsEmpty());
        } else {
            ASSERT_EQ(host.climbed.size(), 1u);
            EXPECT_EQ(ClimbingChain::conclusions(host.climbed[0]), c.climbed);
            EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
        }
        chain.handOver();
        EXPECT_EQ(repliesTo(host, chain.top->context()), c.heard);
    }
}

// Answers kept to climb while a record on the solver's books changes go level by level instead.
TEST(GoalSolving, ClimbingAnswersTakeTheLevelsWhenSomethingChangedMeanwhile) {
    ClimbingChain chain;
    RecordingHost& host = chain.host;
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8"}));
    ASSERT_EQ(host.climbed.size(), 1u);
    DUVCQuery* other = incoming("#anc(z, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, chain.step, other);
    DUVFBFSolverDiscardQuery(host.record, other);
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), IsEmpty());
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()), ElementsAre("anc(b, d) := 0.60"));
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));

    // a question revoked meanwhile takes nothing
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, g) := 0.8"}));
    ASSERT_EQ(host.climbed.size(), 2u);
    DUVFBFSolverDiscardQuery(host.record, chain.top);
    EXPECT_FALSE(DUVFBFSolverProcessClimbed(host.record, host.climbed[1]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));
}

// Each level of a recursion keeps a branch waiting on the next level, a sub-query of the solver's
// own label that it keeps (its record names the branch as its asker's goal). The branch waits
// compact with that very query, and no goal waits whole on it: answers still climb through it
// and reach the level above it one by one, a provider joining the label is asked the same query,
// and the question's end withdraws it by its context.
TEST(GoalSolving, BranchesWaitingOnTheOwnLabelWaitCompactWithTheirQuery) {
    ClimbingChain chain;
    RecordingHost& host = chain.host;
    BUXCString* own = BUX_STR("anc");
    // The sub-queries of the solver's own label each branch keeps, by its record's GUID and its
    // position; goals waiting whole on one.
    auto waiting = [&](size_t* whole) {
        std::vector<DUVCQuery*> kept;
        *whole = 0;
        host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
            for (uint64_t g = 0; g < query->goalCount(); ++g) {
                DUVTBFSolverGoalList::Waiting branch;
                if (query->waitingAtIndex(g, &branch) && branch.mQuery) kept.push_back(branch.mQuery);
                DUVCBFSolverGoal* goal = query->goalAtIndex(g);
                if (goal && goal->keptQuery() && DUVFSameLabel(goal->keptQuery()->label(), own)) ++*whole;
            }
        });
        return kept;
    };
    size_t whole = 0;
    EXPECT_THAT(waiting(&whole), UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_EQ(whole, 0u);

    // An answer climbs past the middle level to the question; one that fails takes each level.
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8", "p(c, e) := 0.0"}));
    ASSERT_EQ(host.climbed.size(), 1u);
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60", "anc(a, e) := 0.00"));
    EXPECT_THAT(waiting(&whole), UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_EQ(whole, 0u);

    // A provider joining the label is asked each branch's query itself.
    size_t before = host.queries.size();
    DUVFBFSolverRestateQueries(host.record, own, BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
    ASSERT_EQ(host.queries.size(), before + 2);
    EXPECT_THAT((std::vector<DUVCQuery*>{host.queries[before].get(), host.queries[before + 1].get()}),
                UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_THAT(waiting(&whole), SizeIs(2));
    EXPECT_EQ(whole, 0u);

    // The question's end withdraws both by their contexts.
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, chain.top->context()));
    std::vector<std::string> withdrawn;
    for (auto& scrap : host.scraps) {
        if (!DUVFSameLabel(scrap->label(), own)) continue;
        for (uint64_t i = 0; i < scrap->awaiting()->count(); ++i) {
            auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(i));
            for (size_t q : {1u, 3u})
                if (context->compareTo(host.queries[q]->context()) == 0) withdrawn.push_back(std::to_string(q));
        }
    }
    EXPECT_THAT(withdrawn, UnorderedElementsAre("1", "3"));
}

// A goal of an incoming query's record waiting on its first premise, another label's, that a fact
// holder answered in full by a call is kept as its rule alone once it took those answers (no reply
// is due). It is made again as it was first made when something reaches it after all: a provider
// joining (which is asked the same sub-query in the same context), a late reply, the question's
// end (which withdraws that context); after a provider joined or a reply came it stays a goal. A
// goal whose sub-query went as a message stays a goal throughout.
TEST(GoalSolving, AGoalAnsweredInFullByACallIsKeptAsItsRule) {
    enum class Then { ProviderJoins, LateReply, Revoked, AskedByMessage };
    for (Then then : {Then::ProviderJoins, Then::LateReply, Then::Revoked, Then::AskedByMessage}) {
        SCOPED_TRACE(static_cast<int>(then));
        RecordingHost host("anc");
        host.together.insert("p");
        if (then != Then::AskedByMessage) host.here.insert("p");
        DUVCQuery* top = incoming("#anc(a, :y)");
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), top);
        DUVFBFSolverSendInquiries(host.record);
        ASSERT_THAT(host.queryTexts(), ElementsAre("#p(a, :y)"));
        // The goals of the record kept as their rules, and those kept whole.
        auto kept = [&](size_t* whole) {
            size_t rules = 0;
            *whole = 0;
            host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
                for (uint64_t g = 0; g < query->goalCount(); ++g) {
                    rules += query->firstAtIndex(g) != nullptr;
                    *whole += query->goalAtIndex(g) != nullptr;
                }
            });
            return rules;
        };
        size_t whole = 0;
        EXPECT_EQ(kept(&whole), 0u);
        EXPECT_EQ(whole, 1u);
        // The answers the call found, handed back.
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"p(a, b) := 0.5"}));
        EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("anc(a, b) := 0.50"));
        EXPECT_EQ(kept(&whole), then == Then::AskedByMessage ? 0u : 1u);
        EXPECT_EQ(whole, then == Then::AskedByMessage ? 1u : 0u);

        if (then == Then::ProviderJoins) {
            DUVFBFSolverRestateQueries(host.record, BUX_STR("p"),
                                       BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
            ASSERT_THAT(host.queryTexts(), ElementsAre("#p(a, :y)", "#p(a, :y)"));
            EXPECT_EQ(host.queries[1]->context()->compareTo(host.queries[0]->context()), 0);
            // Its fresh variable named as the first one was.
            auto variable = [&](size_t q) {
                return static_cast<DUVCVariable*>(host.queries[q]->predicate()->terms()->fetchAtIndex(1));
            };
            EXPECT_TRUE(variable(1)->sameIdentifier(variable(0)));
            EXPECT_EQ(kept(&whole), 0u);
            EXPECT_EQ(whole, 1u);
        }
        if (then == Then::ProviderJoins || then == Then::LateReply) {
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries.back(), {"p(a, c)", "p(a, b) := 0.5"}));
            EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("anc(a, b) := 0.50", "anc(a, c) := 1.00"));
            EXPECT_EQ(kept(&whole), 0u);
            EXPECT_EQ(whole, 1u);
        }

        EXPECT_TRUE(DUVFBFSolverRevoke(host.record, top->context()));
        ASSERT_EQ(host.scraps.size(), 1u);
        EXPECT_EQ(show(host.scraps[0]->label()), "p");
        ASSERT_EQ(host.scraps[0]->awaiting()->count(), 1u);
        EXPECT_EQ(
            static_cast<DUVCContext*>(host.scraps[0]->awaiting()->fetchAtIndex(0))->compareTo(host.queries[0]->context()),
            0);
    }
}

// A question of one goal whose conclusion is read from the goal's answer as it stands (its terms,
// or those at the variables' places beside symbols and strings asked) takes each answer as a
// question that binds it and goes on to a second premise would: the same conclusions, truths and
// order (repeats dropped, another truth of a fact sent, a false answer or one of other terms
// published false), replied the same, whether they come in one reply or as a run of statements.
TEST(GoalSolving, AnAnswerPassedOnAsItStandsConcludesAsBoundAnswersDo) {
    struct Case {
        const char* goals;
        const char* bound;  // the same question with a second premise true of the first's answer
        std::vector<const char*> answers;
        std::vector<std::string> published;
    };
    const Case cases[] = {
        {"#a(:x)", "#a(:x), yes(:x)",
         {"a(1) := 0.8", "a(2)", "a(1) := 0.8", "a(1) := 0.79", "a(1) := 0.8", "a(1) := 0.5", "a(3) := 0",
          "a(\"s\") := 0.25", "a(2.5)"},
         {"r(1) := 0.80", "r(2) := 1.00", "r(1) := 0.79", "r(1) := 0.50", "r(3) := 0.00", "r(\"s\") := 0.25",
          "r(2.500000) := 1.00"}},
        {"#a(:x, :y)", "#a(:x, :y), yes(:x)",
         {"a(1, b) := 0.6", "a(2, c, d)", "a(1, b) := 0.6", "a(2, d)"},
         {"r(1, b) := 0.60", "r(:x, :y) := 0.00", "r(2, d) := 1.00"}},
        // Atoms asked beside the variables: an answer with another atom there fails.
        {"#a(b, :x)", "#a(b, :x), yes(:x)", {"a(b, 1) := 0.5", "a(c, 2)", "a(b, 1) := 0.5", "a(b, c)", "a(b, 3) := 0"},
         {"r(1) := 0.50", "r(:x) := 0.00", "r(c) := 1.00", "r(3) := 0.00"}},
        {"#a(:x, \"s\", :y)", "#a(:x, \"s\", :y), yes(:x)", {"a(1, \"s\", 2)", "a(1, \"t\", 2)", "a(2, \"s\", 1) := 0.5"},
         {"r(1, 2) := 1.00", "r(1, :y) := 0.00", "r(2, 1) := 0.50"}},
        // Not as it stands: a repeated variable, a number asked, a negated premise.
        {"#a(:x, :x)", "#a(:x, :x), yes(:x)", {"a(1, 1)", "a(1, 2)", "a(2, 2) := 0.5"},
         {"r(1) := 1.00", "r(1) := 0.00", "r(2) := 0.50"}},
        {"#a(:x, 1)", "#a(:x, 1), yes(:x)", {"a(1, 1)", "a(2, 1) := 0.5"}, {"r(1) := 1.00", "r(2) := 0.50"}},
        {"!#a(:x)", "!#a(:x), yes(:x)", {"a(1) := 0.25", "a(2)"}, {"r(1) := 0.75", "r(2) := 0.00"}},
    };
    for (const Case& c : cases) {
        for (bool run : {false, true}) {
            SCOPED_TRACE(std::string(c.goals) + (run ? ", a run" : ", a reply"));
            auto answer = [&](RecordingHost& host, const char* goals) {
                DUVFBFSolverDerive(host.record, question(goals), newContext());
                if (host.queries.empty()) return;
                DUVCReply* reply = host.replyTo(host.queries[0], c.answers);
                if (!run) {
                    DUVFBFSolverProcessReply(host.record, reply);
                    return;
                }
                BUXCObjectArray* statements = reply->statements();
                std::vector<DUVCStatement*> each;
                for (uint64_t i = 0; i < statements->count(); ++i)
                    each.push_back(static_cast<DUVCStatement*>(statements->fetchAtIndex(i)));
                DUVTBFSolverIntake intake;
                intake.mKeeper = statements;
                DUVCContext* context = host.queries[0]->context();
                DUVFBFSolverProcessStatements(host.record, context->guid(), context->uid(), each.data(), each.size(),
                                              &intake);
            };
            RecordingHost host;
            answer(host, c.goals);
            RecordingHost other;
            answer(other, c.bound);
            EXPECT_EQ(host.published, c.published);
            EXPECT_EQ(host.replyTexts(), c.published);
            EXPECT_EQ(other.published, c.published);
            EXPECT_EQ(other.replyTexts(), c.published);
        }
    }
}

// A question passing its answers on as they stand takes replies that name the entries of their
// record's set they carry (DUVCReply::setHeld) as it takes replies that name none: the same
// conclusions, truths, order and replies, whatever else reaches it beside one record's run of
// entries (another source's answers before, amid or after them, another record's run, a run that
// does not begin at its record's first entry or leaves a gap, a reply again, a false answer, a
// truth that rises, a number). So too where the conclusion drops the atoms asked, and where it
// drops a variable (a rule asked with free variables: distinct answers then conclude alike).
TEST(GoalSolving, RepliesNamingTheirRecordsEntriesConcludeAsOthersDo) {
    struct Reply {
        int source;  // 0: names nothing (a holder's); 1 or 2: a record, naming its entries from `from`
        uint32_t from;
        std::vector<const char*> answers;
    };
    struct Case {
        const char* goals;
        std::vector<Reply> replies;
        std::vector<std::string> published;
        const char* entry = nullptr;  // a rule of this entry point and the goals as its body, asked
        const char* asked = nullptr;  // so; otherwise the goals are a question
    };
    const Case cases[] = {
        {"#a(:x)", {{1, 0, {"a(b)", "a(c)"}}, {1, 2, {"a(d)"}}, {0, 0, {"a(c)", "a(e)", "a(b)"}}},
         {"r(b) := 1.00", "r(c) := 1.00", "r(d) := 1.00", "r(e) := 1.00"}},
        {"#a(:x)", {{0, 0, {"a(c)"}}, {1, 0, {"a(b)", "a(c)"}}, {1, 2, {"a(d)", "a(c) := 0.5"}}},
         {"r(c) := 1.00", "r(b) := 1.00", "r(d) := 1.00", "r(c) := 0.50"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {0, 0, {"a(d)"}}, {1, 1, {"a(c)", "a(d)"}}},
         {"r(b) := 1.00", "r(d) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b)", "a(c)"}}, {2, 0, {"a(c)", "a(b) := 0.5"}}, {1, 2, {"a(b) := 0.5"}}},
         {"r(b) := 1.00", "r(c) := 1.00", "r(b) := 0.50"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {2, 1, {"a(b)", "a(c)"}}}, {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {1, 0, {"a(b)"}}, {1, 1, {"a(c)"}}, {1, 1, {"a(c)"}}},
         {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 1, {"a(b)"}}, {1, 3, {"a(c)"}}, {0, 0, {"a(b)", "a(c)"}}}, {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b) := 0.5", "a(b) := 0.9"}}, {0, 0, {"a(b) := 0.9", "a(b) := 0.5", "a(b)"}}},
         {"r(b) := 0.50", "r(b) := 0.90", "r(b) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b) := 0", "a(c)"}}, {1, 2, {"a(d)"}}, {0, 0, {"a(d)", "a(b) := 0", "a(c)"}}},
         {"r(b) := 0.00", "r(c) := 1.00", "r(d) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(\"s\")", "a(1)"}}, {0, 0, {"a(1.0)", "a(\"s\")", "a(s)"}}},
         {"r(\"s\") := 1.00", "r(1) := 1.00", "r(s) := 1.00"}},
        {"#a(:x, :y)", {{1, 0, {"a(b, c)", "a(c, b)"}}, {0, 0, {"a(c, b)", "a(b, b)"}}},
         {"r(b, c) := 1.00", "r(c, b) := 1.00", "r(b, b) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c)", "a(b, d)"}}, {0, 0, {"a(b, d)"}}}, {"r(c) := 1.00", "r(d) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c) := 0.5", "a(b, c) := 0.9"}}, {0, 0, {"a(b, c) := 0.9", "a(b, d)"}}},
         {"r(c) := 0.50", "r(c) := 0.90", "r(d) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c)", "a(e, c)", "a(b, d)"}}, {1, 3, {"a(b, c)", "a(b, 1)", "a(b, e)"}}},
         {"r(c) := 1.00", "r(:x) := 0.00", "r(d) := 1.00", "r(1) := 1.00", "r(e) := 1.00"}},
        {"#a(:x, :y)", {{1, 0, {"a(b, c)", "a(b, d)", "a(e, c)"}}, {1, 3, {"a(e, d)"}}},
         {"r(b) := 1.00", "r(e) := 1.00"}, "[:x]", "#r(:w)"},
    };
    BUXTRef<BUXCGuid> records[] = {BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid()),
                                   BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid())};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.goals) + ", case " + std::to_string(n++));
        for (bool named : {true, false}) {
            RecordingHost host;
            if (c.entry)
                ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule(c.entry, c.goals), incoming(c.asked)));
            else
                DUVFBFSolverDerive(host.record, question(c.goals), newContext());
            ASSERT_FALSE(host.queries.empty());
            for (const Reply& r : c.replies) {
                DUVCReply* reply = host.replyTo(host.queries[0], r.answers);
                if (named && r.source) reply->setHeld(records[r.source - 1].get(), r.from);
                DUVFBFSolverProcessReply(host.record, reply);
            }
            EXPECT_EQ(host.published, c.published) << (named ? "named" : "not named");
            EXPECT_EQ(host.replyTexts(), c.published) << (named ? "named" : "not named");
        }
    }
}

// A rule's premises are asked with the bindings of the query and of the answers before, whatever
// their terms: bound and free variables, the asker's own free variable, a wildcard, a variable
// with a constraint, a compound, a repeated variable, a limit, terms that need no substitution.
// The second premise is asked after one answer (the walk goes on in place) and after two (each
// branch asks it).
// A rule whose entry point takes the asked terms as they are asks its first premise with the
// terms they give, wherever the premise places them: the asked atoms (a variable of the asker's
// stays free), the premise's own final terms, and the fresh variables its goal's table keeps, one
// object for a name however often it comes. Premises the plan leaves alone (a compound, a
// wildcard, a constraint, a limit to substitute) are substituted as before.
TEST(GoalSolving, AFirstPremiseTakesTheAskedTermsWhereverItPlacesThem) {
    struct Case {
        const char* query;  // its variables are pinned as an asker's goal pins them
        const char* head;
        const char* body;
        std::string asked;
    };
    const Case cases[] = {
        {"#r(ann, bob)", "[:x, :y]", "#likes(:y, :x)", "#likes(bob, ann)"},
        {"#r(ann, :who)", "[:x, :y]", "#likes(:y, :x)", "#likes(:y, ann)"},
        {"#r(3, \"s\")", "[:x, :y]", "#likes(:x, k, :y, :x)", "#likes(3, k, \"s\", 3)"},
        {"#r(ann, :who)", "[:x, :y]", "#likes(:x, :w, :w, :y)", "#likes(ann, :w, :w, :y)"},
        {"#r(:p, :q)", "[:x, :y]", "#likes(:z, :x)", "#likes(:z, :x)"},
        {"#r(2.5)", "[:x]", "#likes(:x, :x) <0.5|1>", "#likes(2.500000, 2.500000) <0.500000|1>"},
        {"#r(ann)", "[:x]", "#likes(f(:x), :x)", "#likes(f(ann), ann)"},
        {"#r(ann)", "[:x]", "#likes(:x, _)", "#likes(ann, _)"},
        {"#r(ann)", "[:x]", "#likes(:x, :z ? [gt(1)])", "#likes(ann, :z ? [gt(1)])"},
        {"#r(ann)", "[:x]", "#likes(:x, :y), #knows(:y)", "#likes(ann, :y)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " by " + c.head + " :- " + c.body);
        DUVCPredicate* written = question(c.query)->predicates()->fetchAtIndex(0);
        DUVCList* terms = written->terms();
        std::vector<DUVBTerm*> pinned;
        for (uint64_t i = 0; i < terms->count(); ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            DUVCVariable* variable = term->asVariable();
            pinned.push_back(variable ? DUVCVariable::variableWithLabel_andPinning(variable->label(), 0x5eed) : term);
        }
        DUVCPredicate* goal = DUVCPredicate::predicateWithLabel_terms(
            written->label(), DUVCList::listWithTerms_length(pinned.data(), pinned.size()));
        DUVCPrototype* applied = rule(c.head, c.body);
        // As the search that chose the rule notes it.
        applied->noteEntryShape(DUVFDistinctFreeVariables(applied->entrypoint())
                                    ? DUVCPrototype::kDUVEntryShapeFreeVariables
                                    : DUVCPrototype::kDUVEntryShapeOther);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(
            host.record, applied, DUVCQuery::queryWithPredicate_context_andTTL(goal, newContext(), 10.0f)));
        ASSERT_THAT(host.queries, SizeIs(1));
        EXPECT_EQ(host.queryTexts()[0], c.asked);
        // The rule's entry point took the terms without the unifier (its first premise worked out).
        EXPECT_NE(applied->firstPlan(), 0u);
        DUVCList* sent = host.queries[0]->predicate()->terms();
        for (uint64_t i = 0; i < sent->count(); ++i) {
            DUVCVariable* variable = sent->fetchAtIndex(i)->asVariable();
            if (!variable) continue;
            EXPECT_NE(variable->pinning(), 0x5eedu) << "the asker's variable asked on";
            for (uint64_t j = 0; j < i; ++j) {
                if (DUVCVariable* other = sent->fetchAtIndex(j)->asVariable(); other && other->sameIdentifier(variable)) {
                    EXPECT_EQ(other, variable) << "two objects for one fresh variable";
                }
            }
        }
    }
}

TEST(GoalSolving, APremiseIsAskedWithItsBindingsWhateverItsTerms) {
    struct Case {
        const char* query;
        const char* body;
        std::vector<const char*> answers;  // to the first premise
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"#r(ann, :who)", "#likes(:x, :y), #knows(:y, :x)", {"likes(ann, bob)"},
         {"#likes(ann, :y)", "#knows(bob, ann)"}},
        {"#r(ann, :who)", "#likes(:x, :y), #knows(:y, :z)", {"likes(ann, bob)", "likes(ann, cy)"},
         {"#likes(ann, :y)", "#knows(bob, :z)", "#knows(cy, :z)"}},
        {"#r(:who, ann)", "#likes(:x, :z), #knows(:z, :y)", {"likes(bob, dan)"},
         {"#likes(:x, :z)", "#knows(dan, ann)"}},
        {"#r(ann, :who)", "#likes(:x, _), #knows(:x, :y)", {"likes(ann, bob)"},
         {"#likes(ann, _)", "#knows(ann, :y)"}},
        {"#r(ann, :who)", "#likes(f(:x), :y), #knows(g(:y, :x), :y)", {"likes(f(ann), bob)"},
         {"#likes(f(ann), :y)", "#knows(g(bob, ann), bob)"}},
        {"#r(ann, :who)", "#likes(:x, :x), #knows(:x, :y) <0.5|1>", {"likes(ann, ann)"},
         {"#likes(ann, ann)", "#knows(ann, :y) <0.500000|1>"}},
        {"#r(ann, :who)", "#likes(ann, bob), #knows(:x, :y)", {"likes(ann, bob)"},
         {"#likes(ann, bob)", "#knows(ann, :y)"}},
        {"#r(ann, 2)", "#likes(:x, :z ? [gt(:y)]), #knows(:x, :y)", {"likes(ann, 3)"},
         {"#likes(ann, :z ? [gt(2)])", "#knows(ann, 2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " by " + c.body);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", c.body), incoming(c.query)));
        ASSERT_THAT(host.queries, SizeIs(1));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], c.answers));
        EXPECT_EQ(host.queryTexts(), c.asked);
        // The free variable a premise is asked with is the one its goal's branches share.
        if (c.answers.size() == 2) {
            ASSERT_THAT(host.queries, SizeIs(3));
            EXPECT_EQ(host.queries[1]->predicate()->terms()->fetchAtIndex(1),
                      host.queries[2]->predicate()->terms()->fetchAtIndex(1));
        }
    }
}
