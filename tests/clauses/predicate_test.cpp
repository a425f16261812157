/*
 * Pins down how single goals and lists of goals print, hash, judge a value against a limit and
 * travel through a coder. The goal helper takes label, terms, flags, limit and frame in that
 * order; a null limit there stands for the default range from 0 to 1. Printed text serves to
 * compare whole goals, but it hides some flag combinations, so the round trips compare flags and
 * hashes too. Recording and scripted coders let field order and broken input be checked field by
 * field.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "clause_support.h"

using namespace clauses;

namespace {

// Several items must all hold: gt 0.5 with lte 0.8 accepts 0.6 but refuses 0.5 and 0.9. An empty
// list restricts nothing.
DUVBTerm* constrained(const char* label, std::initializer_list<DUVBTerm*> items) {
    return DUVCVariable::variableWithLabel_andConstraint(str(label), list(items));
}

}  // namespace

// --- printed form ---

TEST(Predicate, PrintedForms) {
    // Text runs in a fixed order: ! for negation, then # for a query goal or @ for a trigger,
    // label, terms, ^ for a cut, frame, limit. A built-in goal gets neither # nor @, even with the
    // trigger flag set as well.
    const uint8_t negate = kDUVPredicateNegate, cut = kDUVPredicateCut, primitive = kDUVPredicatePrimitive,
                  trigger = kDUVPredicateTrigger;
    struct Case {
        const char* name;
        DUVCPredicate* predicate;
        // The default limit leaves no trace, even when given as a separate range from 0 to 1. A
        // missing frame prints nothing while an empty one prints {}, and a goal without terms
        // drops its parentheses.
        const char* text;
    } cases[] = {
        {"query goal", goal("likes", {var("X"), sym("bob")}), "#likes(:X, bob)"},
        {"built-in goal", goal("gt", {var("X"), num(3)}, primitive), "gt(:X, 3)"},
        {"negated, cut, range limit", goal("p", {var("x")}, negate | cut, range(0.5f, 1.0f)),
         "!#p(:x)^ <0.500000|1>"},
        {"negated trigger without terms, number limit", goal("ready", {}, negate | trigger, real(0.5)),
         "!@ready 0.500000"},
        {"primitive wins over trigger", goal("p", {}, primitive | trigger), "p"},
        {"empty frame printed", goal("p", {sym("a")}, 0, nullptr, DUVCFrame::frame()), "#p(a) {}"},
        {"frame then limit", goal("p", {sym("a")}, 0, var("V"), frame({{"k", num(1)}})), "#p(a) {k = 1} :V"},
        {"default range made afresh", goal("p", {}, 0, range(0.0f, 1.0f)), "#p"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.predicate), c.text) << c.name;
}

// setFlags replaces the whole set: the goal starts as offloaded and built-in, and both are gone
// after the second set is put in, rather than being joined with it.
TEST(Predicate, FlagsAndTheirTests) {
    DUVCPredicate* p = goal("p", {}, kDUVPredicateOffload | kDUVPredicatePrimitive);
    EXPECT_TRUE(p->isOffload());
    EXPECT_TRUE(p->isBuiltin());
    EXPECT_FALSE(p->isNegated() || p->isTrigger() || p->isCutting());
    p->setFlags(kDUVPredicateNegate | kDUVPredicateTrigger | kDUVPredicateCut);
    // The flag byte is written by the coder and fed to the hash, so renumbering these bits would
    // change both; the literal sum 22 catches that.
    EXPECT_EQ(p->flags(), 2 + 4 + 16);
    EXPECT_TRUE(p->isNegated() && p->isTrigger() && p->isCutting());
    EXPECT_FALSE(p->isBuiltin() || p->isOffload());
}

// A null limit is refused when passed explicitly, whereas the factory without a limit parameter
// fills in the range from 0 to 1.
TEST(Predicate, LabelTermsAndLimitAreRequired) {
    EXPECT_EQ(DUVCPredicate::predicateWithLabel_terms(nullptr, list({})), nullptr);
    EXPECT_EQ(DUVCPredicate::predicateWithLabel_terms(str("p"), nullptr), nullptr);
    EXPECT_EQ(DUVCPredicate::predicateWithLabel_terms_andLimit(str("p"), list({}), nullptr), nullptr);
    DUVCPredicate* p = DUVCPredicate::predicateWithLabel_terms(str("p"), list({}));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags(), 0);
    EXPECT_EQ(p->ancillary(), nullptr);
    EXPECT_EQ(printed(p->limit()), "<0|1>");
}

// --- the limit ---

TEST(Predicate, CheckValueAgainstLimit) {
    // The kind of limit picks the rule. Ranges include both ends with no tolerance, numbers accept
    // values within a small epsilon, variables apply their constraint, and symbols or lists
    // refuse, even a list holding the very number asked about.
    struct Case {
        const char* name;
        DUVBTerm* limit;
        // Just above 1, floats lie about 0.00000012 apart, so 1.0000001f becomes the first float
        // above 1 and must fail. NaN must fail too; a test that only refused values below the
        // minimum or above the maximum would let it pass, as both comparisons are false.
        float value;
        // A range with a variable as a bound is refused, both as a limit and inside a constraint.
        // A constraint that is not a list is ignored, so that variable accepts the value.
        bool meets;
    } cases[] = {
        {"default, 0", nullptr, 0.0f, true},
        {"default, 1", nullptr, 1.0f, true},
        {"default, above 1", nullptr, 1.0000001f, false},
        {"default, below 0", nullptr, -0.0000001f, false},
        {"default, NaN", nullptr, NAN, false},
        {"a range of its own equal to the default, 1", range(0.0f, 1.0f), 1.0f, true},
        {"a range of its own equal to the default, above 1", range(0.0f, 1.0f), 1.0000001f, false},
        {"number, within epsilon", real(0.5), 0.50000005f, true},
        {"number, beyond epsilon", real(0.5), 0.5001f, false},
        {"number, integer", num(1), 1.0f, true},
        {"range, inside", range(0.2f, 0.4f), 0.3f, true},
        {"range, both ends", range(0.2f, 0.4f), 0.4f, true},
        {"range, outside", range(0.2f, 0.4f), 0.41f, false},
        {"range with a variable bound", DUVCRange::rangeWithMin_andMax(var("a"), real(1.0)), 0.5f, false},
        {"plain variable", var("V"), 0.123f, true},
        {"wildcard", wildcard(), 0.9f, true},
        {"constraint, inside", constrained("V", {func("gt", {real(0.5)}), func("lte", {real(0.8)})}), 0.6f, true},
        {"constraint, at gt bound", constrained("V", {func("gt", {real(0.5)}), func("lte", {real(0.8)})}), 0.5f,
         false},
        {"constraint, above lte", constrained("V", {func("gt", {real(0.5)}), func("lte", {real(0.8)})}), 0.9f,
         false},
        {"constraint gte and lt", constrained("V", {func("gte", {real(0.5)}), func("lt", {real(0.6)})}), 0.5f,
         true},
        {"constraint neq", constrained("V", {func("neq", {real(0.5)})}), 0.5f, false},
        {"constraint, non-number argument", constrained("V", {func("gt", {sym("x")})}), 0.6f, false},
        {"constraint range", constrained("V", {range(0.1f, 0.2f)}), 0.15f, true},
        {"constraint range, outside", constrained("V", {range(0.1f, 0.2f)}), 0.25f, false},
        {"constraint range with a variable bound",
         constrained("V", {DUVCRange::rangeWithMin_andMax(var("a"), real(1.0))}), 0.5f, false},
        {"constraint not a list", DUVCVariable::variableWithLabel_andConstraint(str("V"), sym("x")), 0.5f, true},
        {"empty constraint list", constrained("V", {}), 0.5f, true},
        {"symbol limit", sym("high"), 1.0f, false},
        {"list limit", list({real(1.0)}), 1.0f, false},
    };
    for (const Case& c : cases) {
        DUVCPredicate* p = goal("p", {}, 0, c.limit);
        EXPECT_EQ(p->checkValueAgaintLimit(c.value), c.meets) << c.name;
    }
}

// Functor names are matched with case, so GT is as unknown as foo, and a bare symbol is refused
// although it spells a known functor.
TEST(Predicate, MalformedConstraintsSayWhy) {
    struct Case {
        DUVBTerm* item;
        const char* line;
    } cases[] = {
        {func("foo", {real(1.0)}), "Unknown functor in variable constraint (foo)!\n"},
        {func("GT", {real(1.0)}), "Unknown functor in variable constraint (GT)!\n"},
        {sym("gt"), "Variable constraint can only contains functor or range!\n"},
    };
    for (const Case& c : cases) {
        DUVCPredicate* p = goal("p", {}, 0, constrained("V", {c.item}));
        // Capture begins once the goal is built, so just the check's own output is compared.
        // GetCapturedStdout ends it, which must happen before the next capture starts.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(p->checkValueAgaintLimit(0.5f));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    // A non-number argument is refused without a word.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(goal("p", {}, 0, constrained("V", {func("gt", {sym("x")})}))->checkValueAgaintLimit(0.5f));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- identity ---

TEST(Predicate, HashFeedsFlagsLabelLimitFrameThenTerms) {
    DUVCFrame* f = frame({{"k", num(1)}});
    DUVBTerm* limit = real(0.5);
    DUVCList* terms = list({sym("a")});
    DUVCPredicate* p = DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(str("p"), terms, limit,
                                                                                          kDUVPredicateCut, f);
    // Rebuilds the hash by hand: every feed goes into the same state, so their order is part of
    // the result. Terms come last here, although the coder writes them second.
    uint32_t expected = hashOfFeeds([&](uint32_t* state) {
        uint8_t flags = kDUVPredicateCut;
        BUXFHashMaPrime32Feed(state, &flags, 1);
        BUXFHashMaPrime32Feed(state, "p", 1);
        limit->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
        f->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
        return terms->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
    });
    EXPECT_EQ(p->hashCode(), expected);
}

TEST(Predicate, EveryPartChangesTheHash) {
    uint32_t base = goal("p", {sym("a")})->hashCode();
    EXPECT_EQ(goal("p", {sym("a")})->hashCode(), base);
    EXPECT_NE(goal("p", {sym("a")}, kDUVPredicateNegate)->hashCode(), base);
    EXPECT_NE(goal("q", {sym("a")})->hashCode(), base);
    EXPECT_NE(goal("p", {sym("b")})->hashCode(), base);
    EXPECT_NE(goal("p", {sym("a")}, 0, range(0.5f, 1.0f))->hashCode(), base);
    EXPECT_NE(goal("p", {sym("a")}, 0, nullptr, frame({{"k", num(1)}}))->hashCode(), base);
}

// --- coder form ---

TEST(Predicate, CoderFieldOrder) {
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(goal("p", {sym("a")}, 18, range(0.5f, 1.0f), DUVCFrame::frame())->encodeWithCoder(coder));
    // Label, terms, limit, flag byte, then a boolean telling a reader whether a frame follows.
    // Even an empty frame counts as present.
    std::vector<std::string> expected = {"object BUXCString", "object DUVCList", "object DUVCRange", "byte 18",
                                         "bool 1", "object DUVCFrame"};
    EXPECT_EQ(coder->calls, expected);

    RecordingEncoder* bare = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(goal("p", {})->encodeWithCoder(bare));
    EXPECT_EQ(bare->calls.back(), "bool 0");
}

TEST(Predicate, RoundTripKeepsEverythingButTheSolverSlot) {
    int marker = 0;
    DUVCPredicate* cases[] = {
        goal("p", {var("x"), sym("b")}, kDUVPredicateNegate | kDUVPredicateCut, range(0.5f, 1.0f),
             DUVCFrame::frame()),
        goal("ready", {}, kDUVPredicateTrigger, real(0.25), frame({{"k", num(1)}})),
        goal("gt", {var("x"), num(3)}, kDUVPredicatePrimitive),
    };
    for (DUVCPredicate* p : cases) {
        // A non-null value here gives the null check below its meaning: the slot holds a raw
        // address, which must not survive coding.
        p->setPcache(&marker);
        auto* read = static_cast<DUVCPredicate*>(roundTrip(p));
        ASSERT_NE(read, nullptr) << printed(p);
        EXPECT_EQ(printed(read), printed(p));
        // Printed text alone would miss a lost trigger flag on a built-in goal, so flags and hash
        // are compared as well.
        EXPECT_EQ(read->flags(), p->flags());
        EXPECT_EQ(read->hashCode(), p->hashCode());
        EXPECT_EQ(read->ancillary() != nullptr, p->ancillary() != nullptr);
        EXPECT_EQ(read->pcache(), nullptr);
    }
}

// Scripts fail progressively later: at the limit, at the frame flag, then at the frame itself.
// Once the boolean promises a frame, its absence refuses the whole goal.
TEST(Predicate, DecodingRefusesMissingOrForeignFields) {
    using D = ScriptedDecoder;
    struct Case {
        const char* name;
        // A view, not a container: the items behind it live as long as cases because they are
        // written inside its initializer. Assigning a braced list afterwards would leave it
        // pointing at items already gone.
        std::initializer_list<D::Item> script;
    } cases[] = {
        {"no limit", {D::object(str("p")), D::object(list({}))}},
        {"limit not a term", {D::object(str("p")), D::object(list({})), D::object(str("x")), D::byte(0),
                              D::boolean(false)}},
        {"no frame flag", {D::object(str("p")), D::object(list({})), D::object(real(1)), D::byte(0)}},
        {"flagged frame missing",
         {D::object(str("p")), D::object(list({})), D::object(real(1)), D::byte(0), D::boolean(true)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DUVCPredicate::alloc()->initWithCoder(D::with(c.script)), nullptr) << c.name;
    }
}

// --- goal lists ---

TEST(Predicates, UniqueLabelsOfQueryGoals) {
    // Goal a appears twice and gt is built-in, so these four goals yield two labels, a and b, in
    // order of first appearance.
    DUVCPredicates* body = goals({goal("a", {num(1)}), goal("b", {}), goal("a", {num(2)}),
                                  goal("gt", {num(1), num(2)}, kDUVPredicatePrimitive)});
    BUXCObjectDeque* labels = BUXCObjectDeque::deque();
    ASSERT_TRUE(body->addAllUniqueLabels(labels));
    ASSERT_EQ(labels->count(), 2u);
    EXPECT_EQ(printed(labels->fetchAtIndex(0)), "a");
    EXPECT_EQ(printed(labels->fetchAtIndex(1)), "b");
    EXPECT_EQ(labels->capacity(), 2u);

    // Labels already present are not added again; new ones follow them.
    ASSERT_TRUE(goals({goal("c", {}), goal("b", {})})->addAllUniqueLabels(labels));
    ASSERT_EQ(labels->count(), 3u);
    EXPECT_EQ(printed(labels->fetchAtIndex(2)), "c");

    BUXCObjectDeque* all = body->allUniquelabels();
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->count(), 2u);
    EXPECT_EQ(printed(all->fetchAtIndex(1)), "b");
    EXPECT_FALSE(body->addAllUniqueLabels(nullptr));
}

TEST(Predicates, PrintedFormAndHash) {
    DUVCPredicate* first = goal("likes", {var("X"), sym("bob")});
    DUVCPredicate* second = goal("gt", {var("X"), num(3)}, kDUVPredicatePrimitive);
    DUVCPredicates* body = goals({first, second});
    EXPECT_EQ(printed(body), "#likes(:X, bob), gt(:X, 3)");
    uint32_t expected = hashOfFeeds([&](uint32_t* state) {
        first->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
        return second->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
    });
    EXPECT_EQ(body->hashCode(), expected);
    // With no goal nothing is fed, and the hash is then plain zero.
    EXPECT_EQ(goals({})->hashCode(), 0u);
    EXPECT_EQ(printed(goals({})), "");
}

TEST(Predicates, RoundTripAndRefusals) {
    DUVCPredicates* body = goals({goal("a", {var("X")}), goal("gt", {var("X"), num(3)}, kDUVPredicatePrimitive)});
    auto* read = static_cast<DUVCPredicates*>(roundTrip(body));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(printed(read), printed(body));
    EXPECT_EQ(read->hashCode(), body->hashCode());

    using D = ScriptedDecoder;
    EXPECT_EQ(DUVCPredicates::alloc()->initWithCoder(D::with({})), nullptr);
    // The null ends the argument list. One element that is no predicate spoils the whole list; it
    // is not skipped to save goal a.
    BUXCObjectDeque* foreign = BUXCObjectDeque::dequeWithObjects(goal("a", {}), sym("stray"), nullptr);
    EXPECT_EQ(DUVCPredicates::alloc()->initWithCoder(D::with({D::object(foreign)})), nullptr);
}
