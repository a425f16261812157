/*
 * Checks rules made of an entry point, which is a list of terms, and a body of goals. A rule is
 * built either from both parts plus flags, or as a question from its goals alone, in which case
 * the entry point is gathered from the body's variables. The tests compare printed text, hash and
 * coder form, and ask whether a goal in the body cuts, which the rule's own cut flag does not
 * affect.
 */
#include <gtest/gtest.h>

#include <vector>

#include "clause_support.h"
#include "reasoning/terms/prototype.h"

using namespace clauses;

TEST(Prototype, EntryPointOfAQuestion) {
    // Same label as the other X but another pinning, so it counts as a separate variable. Both
    // print as :X, which is why the expected text holds that twice.
    DUVBTerm* pinnedX = DUVCVariable::variableWithLabel_andPinning(str("X"), 0x1f);
    struct Case {
        const char* name;
        DUVCPredicates* body;
        // Goals are walked in order, and within a goal the terms before the frame, going into
        // nested lists and functors on the way. For likes(:X, :Y), age(:Y, :A) that gives X and Y,
        // then just A, as Y is already there. A variable met inside a constraint comes right after
        // the one it constrains.
        const char* entry;
    } cases[] = {
        {"first met order", goals({goal("likes", {var("X"), var("Y")}), goal("age", {var("Y"), var("A")})}),
         "[:X, :Y, :A]"},
        {"repeats once, wildcards never", goals({goal("likes", {var("X"), var("X")}), goal("knows", {var("Y"), wildcard()})}),
         "[:X, :Y]"},
        {"frame after terms", goals({goal("p", {var("X")}, 0, nullptr, frame({{"k", var("F")}})), goal("q", {var("Z")})}),
         "[:X, :F, :Z]"},
        {"range bounds add nothing",
         goals({goal("p", {DUVCRange::rangeWithMin_andMax(var("R"), real(1.0)), var("X")})}), "[:X]"},
        {"inside compounds",
         goals({goal("p", {func("f", {var("A"), list({var("B")})}),
                           DUVCSplitList::listWithHead_andTail(list({var("C")}), var("T"))})}),
         "[:A, :B, :C, :T]"},
        {"constraint variables follow theirs",
         goals({goal("p", {DUVCVariable::variableWithLabel_andConstraint(str("X"), list({var("W")})), var("Y")})}),
         "[:X ? [:W], :W, :Y]"},
        {"other pinnings are other variables", goals({goal("p", {var("X"), pinnedX, var("X")})}), "[:X, :X]"},
        {"no variables", goals({goal("p", {sym("a")}), goal("gt", {num(1), num(0)}, kDUVPredicatePrimitive)}), "[]"},
        {"no goals", goals({}), "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(DUVFPrototypeMakeEntrypoint(c.body)), c.entry) << c.name;
        DUVCPrototype* question = DUVCPrototype::prototypeWithPredicates(c.body);
        ASSERT_NE(question, nullptr) << c.name;
        EXPECT_EQ(printed(question->entrypoint()), c.entry) << c.name;
        EXPECT_EQ(question->flags(), 0) << c.name;
    }
    // A null body is refused, unlike a body without goals, which gives an empty entry point.
    EXPECT_EQ(DUVFPrototypeMakeEntrypoint(nullptr), nullptr);
    EXPECT_EQ(DUVCPrototype::prototypeWithPredicates(nullptr), nullptr);
}

TEST(Prototype, PrintedForms) {
    DUVCPredicates* body = goals({goal("likes", {var("X"), sym("bob")})});
    // The rule's cut mark follows the entry point, while a cutting goal carries its mark after its
    // own terms. An empty entry point keeps its parentheses, unlike a goal without terms.
    struct Case {
        DUVCPrototype* prototype;
        const char* text;
    } cases[] = {
        {DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({var("X")}), body, 0),
         "(:X) :- #likes(:X, bob);"},
        {DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({var("X")}), body, kDUVPrototypeCut),
         "(:X) ^ :- #likes(:X, bob);"},
        {DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({}), body, 0), "() :- #likes(:X, bob);"},
        {DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(
             list({var("X"), num(2)}),
             goals({goal("p", {var("X")}), goal("gt", {var("X"), num(2)}, kDUVPredicatePrimitive)}), 0),
         "(:X, 2) :- #p(:X), gt(:X, 2);"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.prototype), c.text);
}

TEST(Prototype, HashCoversEntryPointAndBodyNotFlagsNorVariableNames) {
    DUVCList* entry = list({var("X")});
    DUVCPredicates* body = goals({goal("likes", {var("X"), sym("bob")})});
    DUVCPrototype* plain = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(entry, body, 0);
    DUVCPrototype* cutting = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(entry, body, kDUVPrototypeCut);
    // The cut flag shows in the text but not in the hash, so equal hashes must not be taken to
    // mean equal rules.
    EXPECT_EQ(plain->hashCode(), cutting->hashCode());
    EXPECT_NE(printed(plain), printed(cutting));
    EXPECT_TRUE(cutting->isCutting());
    EXPECT_FALSE(plain->isCutting());
    // A rule without variables hashes as its entry point and then its body feed.
    DUVCList* groundEntry = list({sym("ann")});
    DUVCPredicates* groundBody = goals({goal("likes", {sym("ann"), sym("bob")})});
    // With no variables to number, the ordinary feeds of the parts can be repeated by hand; both
    // go into one state, entry point first.
    uint32_t expected = hashOfFeeds([&](uint32_t* state) {
        groundEntry->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
        return groundBody->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, state);
    });
    EXPECT_EQ(DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(groundEntry, groundBody, 0)->hashCode(),
              expected);
    // Variables count by their first occurrence, not by name: renaming keeps the hash, another
    // pattern of variables changes it.
    EXPECT_EQ(DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(
                  list({var("Y")}), goals({goal("likes", {var("Y"), sym("bob")})}), 0)
                  ->hashCode(),
              plain->hashCode());
    // Entry point Y and body X make two variables, a first and a second; in plain the first stands
    // in both places. The patterns differ, so the hash must.
    EXPECT_NE(DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({var("Y")}), body, 0)->hashCode(),
              plain->hashCode());
}

TEST(Prototype, KindAndRequiredParts) {
    DUVCPrototype* p = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({}), goals({}), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isPrototype());
    EXPECT_FALSE(p->isStatement());
    EXPECT_EQ(p->asPrototype(), p);
    EXPECT_EQ(p->asStatement(), nullptr);
    EXPECT_EQ(DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(nullptr, goals({}), 0), nullptr);
    EXPECT_EQ(DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({}), nullptr, 0), nullptr);
}

TEST(Prototype, CoderFormAndRoundTrip) {
    DUVCPrototype* rule = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(
        list({var("X")}), goals({goal("likes", {var("X"), sym("bob")}, 0, real(0.5))}), kDUVPrototypeCut);
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(rule->encodeWithCoder(coder));
    // The rule's own flag byte goes last; the flags of its goals travel inside the goal list.
    std::vector<std::string> expected = {"object DUVCList", "object DUVCPredicates", "byte 1"};
    EXPECT_EQ(coder->calls, expected);

    auto* read = static_cast<DUVCPrototype*>(roundTrip(rule));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(printed(read), "(:X) ^ :- #likes(:X, bob) 0.500000;");
    EXPECT_EQ(read->hashCode(), rule->hashCode());

    using D = ScriptedDecoder;
    EXPECT_EQ(DUVCPrototype::alloc()->initWithCoder(D::with({D::object(list({}))})), nullptr);
    // The second object is a plain list, not a goal list, and is refused as a body even though it
    // is empty.
    EXPECT_EQ(DUVCPrototype::alloc()->initWithCoder(D::with({D::object(list({})), D::object(list({}))})), nullptr);
    // The flag byte is taken as read.
    DUVCPrototype* flagless = DUVCPrototype::alloc()->initWithCoder(D::with({D::object(list({})), D::object(goals({}))}));
    // Here the script ends before the flag byte and decoding still succeeds with flags 0, whereas
    // a missing body, as above, makes it fail.
    ASSERT_NE(flagless, nullptr);
    EXPECT_EQ(flagless->flags(), 0);
    flagless->release();
}

// A rule tells whether one of its goals cuts (not whether the rule itself does), made from its
// parts, from its goals alone or read back from its coder form.
TEST(Prototype, TellsWhetherAGoalCuts) {
    struct Case {
        const char* name;
        std::vector<uint8_t> goalFlags;
        // Set in the case whose goals do not cut, to show that the rule's own flag leaves the
        // answer false.
        uint8_t ruleFlags;
        bool cuts;
    } cases[] = {
        {"no goal", {}, 0, false},
        {"plain goals", {0, kDUVPredicateNegate}, kDUVPrototypeCut, false},
        {"first goal cuts", {kDUVPredicateCut, 0}, 0, true},
        {"last goal cuts", {0, 0, kDUVPredicateCut | kDUVPredicateNegate}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DUVCPredicates* body = goals({});
        for (uint8_t flags : c.goalFlags) ASSERT_EQ(body->deque()->append(goal("p", {var("X")}, flags)), kBUXStatusOK);
        DUVCPrototype* made = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list({var("X")}), body, c.ruleFlags);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->hasCuttingGoal(), c.cuts);
        if (!c.goalFlags.empty()) {
            DUVCPrototype* asked = DUVCPrototype::prototypeWithPredicates(body);
            ASSERT_NE(asked, nullptr);
            EXPECT_EQ(asked->hasCuttingGoal(), c.cuts);
        }
        // The coder form has just entry point, goals and rule flags, with no field for this
        // answer, so after reading it has to be derived from the goals again.
        auto* read = static_cast<DUVCPrototype*>(roundTrip(made));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->hasCuttingGoal(), c.cuts);
    }
}
