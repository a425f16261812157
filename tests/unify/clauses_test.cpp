// Facts meeting goals: statement and predicate unification, trigger goals, and the substitution
// of statements and predicates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bux/deque.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"
#include "term_text.h"
#include "toolbox_fixture.h"

namespace {

using termtext::bindings;
using termtext::list;
using termtext::show;
using termtext::term;

// Builds facts and goals from text and checks how they unify in both directions, how trigger goals
// fire on an event, and how substitution rewrites both kinds of clause. The two unification tables
// give each case its own variable table and compare the verdict and the bindings left in it, since
// a failed unification can still leave some. The trigger function takes no table, so its cases
// check the verdict alone. Substitution tests look at the printed clause, or at whether the same
// object came back.
DUVCStatement* fact(const char* label, const char* terms, float value, const char* frame = nullptr) {
    return DUVCStatement::statementWithLabel_terms_andValue_ancillary(
        BUXCString::stringWithChars(label), list(terms), value, frame ? term(frame)->asFrame() : nullptr);
}

// The limit is a term, so a case can pass a range, a plain number such as 0.8 or a variable. A
// null frame text makes a goal without a frame, which trigger goals tell apart from {}.
DUVCPredicate* goal(const char* label, const char* terms, const char* limit = "<0|1>", uint8_t flags = 0,
                    const char* frame = nullptr) {
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        BUXCString::stringWithChars(label), list(terms), term(limit), flags, frame ? term(frame)->asFrame() : nullptr);
}

class Clauses : public toolbox::SourcesTest {};

// The number 0.8 as a limit must take a truth of 0.8f, although the float widened to double is not
// equal to 0.8.
TEST_F(Clauses, AGoalAcceptsAFact) {
    struct Case {
        DUVCPredicate* goal;
        DUVCStatement* fact;
        // With true, a goal for likes accepts a fact labelled loves.
        bool skipLabel;
        bool accepts;
        const char* bound;
    };
    // Refusals over the label, the primitive flag, the number of terms or the truth leave the
    // table empty. Terms and frame can fail with bindings already made: [:X, :X] binds X to ann,
    // then meets bob, and X=ann stays. A caller must therefore not treat the table as untouched
    // after a refusal. An empty goal frame is satisfied here by a fact that has none.
    const Case cases[] = {
        {goal("likes", "[:X, bob]"), fact("likes", "[ann, bob]", 1.0f), false, true, "X=ann"},
        {goal("likes", "[:X, bob]"), fact("loves", "[ann, bob]", 1.0f), false, false, ""},
        {goal("likes", "[:X, bob]"), fact("loves", "[ann, bob]", 1.0f), true, true, "X=ann"},
        {goal("likes", "[:X, bob]", "<0|1>", kDUVPredicatePrimitive), fact("likes", "[ann, bob]", 1.0f), false, false, ""},
        {goal("likes", "[:X]"), fact("likes", "[ann, bob]", 1.0f), false, false, ""},
        {goal("likes", "[:X, bob]", "<0.9|1>"), fact("likes", "[ann, bob]", 0.8f), false, false, ""},
        {goal("likes", "[:X, bob]", "0.8"), fact("likes", "[ann, bob]", 0.8f), false, true, "X=ann"},
        {goal("likes", "[:X, bob]", "<0|1>", 0, "{since = :Y}"), fact("likes", "[ann, bob]", 1.0f), false, false, "X=ann"},
        {goal("likes", "[:X, bob]", "<0|1>", 0, "{since = :Y}"), fact("likes", "[ann, bob]", 1.0f, "{since = 2010}"),
         false, true, "X=ann, Y=2010"},
        {goal("likes", "[:X, bob]", "<0|1>", 0, "{}"), fact("likes", "[ann, bob]", 1.0f), false, true, "X=ann"},
        {goal("likes", "[:X, :X]"), fact("likes", "[ann, bob]", 1.0f), false, false, "X=ann"},
    };
    for (const Case& c : cases) {
        // A new table per case, because bindings left by a refused fact could otherwise decide the
        // next one.
        DUVCVariables* table = DUVCVariables::variables();
        EXPECT_EQ(DUVFUnifyPredicateWithStatement(sources(), c.goal, c.fact, table, c.skipLabel), c.accepts)
            << show(c.goal) << " / " << show(c.fact);
        EXPECT_EQ(bindings(table), c.bound) << show(c.goal) << " / " << show(c.fact);
    }
}

TEST_F(Clauses, AVariableLimitReceivesTheFactsTruth) {
    DUVCVariables* table = DUVCVariables::variables();
    DUVCPredicate* likes = goal("likes", "[:X, bob]", ":V");
    ASSERT_TRUE(DUVFUnifyPredicateWithStatement(sources(), likes, fact("likes", "[ann, bob]", 0.8f), table, false));
    DUVBTerm* truth = table->fetchForLabel(BUX_STR("V"));
    ASSERT_NE(truth, nullptr);
    ASSERT_TRUE(truth->isNumber());
    EXPECT_TRUE(truth->asNumber()->value()->isReal());
    // The truth starts as a float; 0.8f lies about 1.2e-8 from 0.8, hence the tolerance.
    EXPECT_NEAR(truth->asNumber()->value()->real(), 0.8, 1e-7);
    // Once bound, the limit takes only facts of that truth.
    EXPECT_FALSE(DUVFUnifyPredicateWithStatement(sources(), likes, fact("likes", "[ann, bob]", 0.5f), table, false));
    // Passes with the same table because X is already ann and V already equals this truth, so the
    // repeat agrees with both bindings.
    EXPECT_TRUE(DUVFUnifyPredicateWithStatement(sources(), likes, fact("likes", "[ann, bob]", 0.8f), table, false));
    // A constrained limit checks the truth before binding it.
    DUVCVariables* fresh = DUVCVariables::variables();
    // 0.4 fails gt(0.5), and the empty table afterwards shows that X was not bound either: the
    // truth is tested ahead of the terms.
    DUVCPredicate* strong = goal("likes", "[:X, bob]", ":V ? [gt(0.5)]");
    EXPECT_FALSE(DUVFUnifyPredicateWithStatement(sources(), strong, fact("likes", "[ann, bob]", 0.4f), fresh, false));
    EXPECT_EQ(bindings(fresh), "");
}

TEST_F(Clauses, AFactAnswersAGoal) {
    struct Case {
        DUVCStatement* fact;
        DUVCPredicate* goal;
        bool answers;
        const char* bound;
    };
    // Variables may stand on both sides: the goal's X takes ann while the fact's Who takes bob. A
    // goal marked primitive gets no answer even from a fact with the same label and terms. {k =
    // :K} binds K to 1 from the fact's frame, and fails where the fact has no frame.
    const Case cases[] = {
        {fact("likes", "[ann, :Who]", 1.0f), goal("likes", "[:X, bob]"), true, "X=ann, Who=bob"},
        {fact("likes", "[ann, bob]", 1.0f), goal("likes", "[ann, bob]", "<0|1>", kDUVPredicatePrimitive), false, ""},
        {fact("likes", "[ann, bob]", 1.0f), goal("like", "[ann, bob]"), false, ""},
        {fact("likes", "[ann, bob]", 1.0f), goal("likes", "[ann]"), false, ""},
        {fact("likes", "[ann, bob]", 0.2f), goal("likes", "[ann, bob]", "<0.5|1>"), false, ""},
        {fact("likes", "[ann, bob]", 1.0f), goal("likes", "[ann, carl]"), false, ""},
        {fact("likes", "[ann, bob]", 1.0f, "{k = 1}"), goal("likes", "[ann, bob]", "<0|1>", 0, "{k = :K}"), true, "K=1"},
        {fact("likes", "[ann, bob]", 1.0f), goal("likes", "[ann, bob]", "<0|1>", 0, "{k = :K}"), false, ""},
        {fact("likes", "[ann, bob]", 1.0f, "{k = 1}"), goal("likes", "[ann, bob]", "<0|1>", 0, "{k = 2}"), false, ""},
    };
    for (const Case& c : cases) {
        DUVCVariables* table = DUVCVariables::variables();
        EXPECT_EQ(DUVFUnifyStatementWithPredicate(sources(), c.fact, c.goal, table), c.answers)
            << show(c.fact) << " / " << show(c.goal);
        EXPECT_EQ(bindings(table), c.bound) << show(c.fact) << " / " << show(c.goal);
    }
}

TEST_F(Clauses, TriggerGoalsFire) {
    DUVCStatement* event = fact("door", "[open, front]", 1.0f, "{at = 9}");
    struct Case {
        DUVCPredicate* goal;
        bool fires;
    };
    // A goal fires only with the trigger flag set and the primitive flag clear; label, number of
    // terms, limit, terms and frame must agree as well. <0|0.5> leaves out the event's truth of 1,
    // Same cannot be both open and front, and {at = 10} blocks a goal whose terms do match.
    const Case cases[] = {
        {goal("door", "[open, :Which]", "<0|1>", kDUVPredicateTrigger), true},
        {goal("door", "[open, :Which]"), false},
        {goal("door", "[open, :Which]", "<0|1>", kDUVPredicateTrigger | kDUVPredicatePrimitive), false},
        {goal("window", "[open, :Which]", "<0|1>", kDUVPredicateTrigger), false},
        {goal("door", "[open]", "<0|1>", kDUVPredicateTrigger), false},
        {goal("door", "[open, :Which]", "<0|0.5>", kDUVPredicateTrigger), false},
        {goal("door", "[shut, :Which]", "<0|1>", kDUVPredicateTrigger, "{at = 9}"), false},
        {goal("door", "[open, :Which]", "<0|1>", kDUVPredicateTrigger, "{at = 10}"), false},
        {goal("door", "[open, :Which]", "<0|1>", kDUVPredicateTrigger, "{at = :T}"), true},
        {goal("door", "[:Same, :Same]", "<0|1>", kDUVPredicateTrigger), false},
        {goal("door", "[:What, :Which]", "<0|1>", kDUVPredicateTrigger), true},
        {goal("door", "[:What, :Which]", "<0|1>", kDUVPredicateTrigger, "{at = 10}"), false},
    };
    for (const Case& c : cases) {
        // Holds a single goal, so the verdict belongs to that goal alone.
        DUVCPredicates* one = DUVCPredicates::predicatesWithCapacity(1);
        one->deque()->append(c.goal);
        EXPECT_EQ(DUVFStatementUnifiesWithAnyPredicates(sources(), event, one), c.fires) << show(c.goal);
    }
    // A goal with a frame, even an empty one, needs a fact with a frame.
    DUVCPredicates* framed = DUVCPredicates::predicatesWithCapacity(1);
    framed->deque()->append(goal("door", "[open, :Which]", "<0|1>", kDUVPredicateTrigger, "{}"));
    EXPECT_TRUE(DUVFStatementUnifiesWithAnyPredicates(sources(), event, framed));
    EXPECT_FALSE(DUVFStatementUnifiesWithAnyPredicates(sources(), fact("door", "[open, front]", 1.0f), framed));

    // Bindings of one goal do not carry over to the next: the first binds Same to open and fails.
    BUXCObjectDeque* body = BUXCObjectDeque::dequeWithCapacity(3);
    body->append(goal("door", "[:Same, :Same]", "<0|1>", kDUVPredicateTrigger));
    // An item that is no predicate is passed over without ending the scan: the goal behind it
    // makes the event fire.
    body->append(term("notagoal"));
    body->append(goal("door", "[:Same, front]", "<0|1>", kDUVPredicateTrigger));
    EXPECT_TRUE(DUVFStatementUnifiesWithAnyPredicates(sources(), event, body));
    EXPECT_FALSE(DUVFStatementUnifiesWithAnyPredicates(sources(), event, BUXCObjectDeque::dequeWithCapacity(1)));
}

// The checks compare pointers: a clause with nothing to replace is not copied, so the output can
// be the very object that was passed in.
TEST_F(Clauses, SubstitutingAFinalClauseGivesItBack) {
    DUVCVariables* table = DUVCVariables::variables();
    DUVCStatement* finalFact = fact("likes", "[ann, bob]", 0.5f);
    DUVCStatement* outFact = nullptr;
    ASSERT_TRUE(DUVFSubstituteStatement(sources(), finalFact, table, &outFact));
    EXPECT_EQ(outFact, finalFact);
    DUVCPredicate* finalGoal = goal("likes", "[ann, bob]", "<0.5|1>");
    DUVCPredicate* outGoal = nullptr;
    ASSERT_TRUE(DUVFSubstitutePredicate(sources(), finalGoal, table, &outGoal));
    EXPECT_EQ(outGoal, finalGoal);
}

TEST_F(Clauses, SubstitutingClauses) {
    DUVCVariables* table = DUVCVariables::variables();
    table->store_forLabel(term("ann"), BUX_STR("X"));
    table->store_forLabel(term("0.8"), BUX_STR("V"));
    table->store_forLabel(term("2010"), BUX_STR("Y"));

    DUVCStatement* outFact = nullptr;
    ASSERT_TRUE(DUVFSubstituteStatement(sources(), fact("likes", "[:X, bob]", 0.5f, "{since = :Y}"), table, &outFact));
    EXPECT_EQ(show(outFact), "likes(ann, bob) {since = 2010} := 0.50");
    // The terms are final here, so the variable in the frame alone has to cause the rebuild.
    ASSERT_TRUE(DUVFSubstituteStatement(sources(), fact("likes", "[ann, bob]", 0.5f, "{since = :Y}"), table, &outFact));
    EXPECT_EQ(show(outFact), "likes(ann, bob) {since = 2010} := 0.50");
    // One term that cannot be substituted fails the whole statement.
    EXPECT_FALSE(DUVFSubstituteStatement(sources(), fact("likes", "[$missing]", 0.5f), table, &outFact));

    // A goal whose limit is a bound variable gets the value as its limit, though its terms are
    // final; the flags and the solver's slot go with it.
    DUVCPredicate* limited = goal("likes", "[ann, bob]", ":V", kDUVPredicateNegate);
    // Its address serves as a recognisable pointer for the slot; the value 0 plays no part.
    int marker = 0;
    limited->setPcache(&marker);
    DUVCPredicate* outGoal = nullptr;
    ASSERT_TRUE(DUVFSubstitutePredicate(sources(), limited, table, &outGoal));
    ASSERT_NE(outGoal, limited);
    EXPECT_EQ(show(outGoal->limit()), "0.800000");
    EXPECT_EQ(outGoal->flags(), kDUVPredicateNegate);
    EXPECT_EQ(outGoal->pcache(), &marker);
    // Z has no binding and stays a variable, while X and the Y in the frame are filled in.
    ASSERT_TRUE(DUVFSubstitutePredicate(sources(), goal("likes", "[:X, :Z]", "<0|1>", 0, "{k = :Y}"), table, &outGoal));
    EXPECT_EQ(show(outGoal), "#likes(ann, :Z) {k = 2010}");
    // Set to an existing goal first, so the null check below proves that a failed substitution
    // clears the output.
    outGoal = limited;
    EXPECT_FALSE(DUVFSubstitutePredicate(sources(), goal("likes", "[%broken]"), table, &outGoal));
    EXPECT_EQ(outGoal, nullptr);
}

TEST_F(Clauses, SubstitutedTermsMakeAStatement) {
    DUVCVariables* table = DUVCVariables::variables();
    table->store_forLabel(term("a"), BUX_STR("X"));
    // An unbound variable such as :Free stays in the statement and does not make the call fail,
    // whereas a term that cannot be substituted gives null.
    DUVCStatement* made = DUVFSubstituteTerms(sources(), BUX_STR("p"), list("[:X, b, :Free]"), table, 0.25f);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(show(made), "p(a, b, :Free) := 0.25");
    EXPECT_FALSE(made->hasAncillary());
    EXPECT_EQ(DUVFSubstituteTerms(sources(), BUX_STR("p"), list("[$missing]"), table, 1.0f), nullptr);
}

}  // namespace
