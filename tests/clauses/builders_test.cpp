/*
 * Runs the builder functions on hand-made terms and compares what they give back with expected
 * text, flag bits or pointers. Printed forms show what a built clause contains, while pointer
 * comparisons show that a term or list was taken over and not copied. Refused input counts as a
 * result too: a builder answers null, which the tables spell "<nothing>". The flag tests feed
 * mixed lists to the parsers that the predicate builders' expected output also reflects, and the
 * last test gathers variables into a map and reads its keys back.
 */
#include <gtest/gtest.h>

#include "clause_support.h"
#include "reasoning/terms/builders.h"

using namespace clauses;

namespace {

// The map's keys in order, separated by spaces.
std::string keysOf(BUXCObjectMap* map) {
    // Keys are cast without a check, so this suits maps keyed by BUXCString alone. An empty map
    // gives an empty string.
    std::string keys;
    for (uint64_t i = 0; i < map->count(); ++i) {
        // The separator goes before every key but the first, so the result has no trailing space
        // to spoil an exact comparison.
        if (i) keys += " ";
        keys += static_cast<BUXCString*>(map->keyAtIndex(i))->chars();
    }
    return keys;
}

}  // namespace

TEST(Builders, StatementsFromTerms) {
    // The same two term objects fill several argument places and several statements, so a builder
    // must cope with a term that occurs more than once, as in p(a, 2, a).
    DUVBTerm* a = sym("a");
    DUVBTerm* b = num(2);
    struct Case {
        const char* name;
        DUVCStatement* statement;
        const char* text;
    } cases[] = {
        {"one", DUVFMakeStatementWithTerm(str("p"), a, 0.5f), "p(a) := 0.50"},
        {"two", DUVFMakeStatementWith2Terms(str("p"), a, b, 1.0f), "p(a, 2) := 1.00"},
        {"three", DUVFMakeStatementWith3Terms(str("p"), a, b, a, 1.0f), "p(a, 2, a) := 1.00"},
        {"four", DUVFMakeStatementWith4Terms(str("p"), a, b, a, b, 0.0f), "p(a, 2, a, 2) := 0.00"},
        {"five", DUVFMakeStatementWith5Terms(str("p"), a, b, a, b, a, 0.25f), "p(a, 2, a, 2, a) := 0.25"},
        {"a term missing", DUVFMakeStatementWith2Terms(str("p"), a, nullptr, 1.0f), "<nothing>"},
        {"the last term missing", DUVFMakeStatementWith5Terms(str("p"), a, b, a, b, nullptr, 1.0f), "<nothing>"},
        {"no label", DUVFMakeStatementWithTerm(nullptr, a, 1.0f), "<nothing>"},
    };
    // printed() turns a null statement into "<nothing>", which lets refused and successful builds
    // share one table. It returns a std::string, so the comparison is by characters and not by
    // address.
    for (const Case& c : cases) EXPECT_EQ(printed(c.statement), c.text) << c.name;

    // Without an ancillary frame given, the statement reports none, and its first argument is the
    // very object passed in.
    DUVCStatement* two = DUVFMakeStatementWith2Terms(str("p"), a, b, 1.0f);
    EXPECT_FALSE(two->hasAncillary());
    EXPECT_EQ(two->terms()->fetchAtIndex(0), a);

    // The statement keeps the caller's list itself, so a later change to that list would show in
    // the statement.
    DUVCList* terms = list({a});
    EXPECT_EQ(DUVFMakeStatementWithTerms(str("p"), terms, 1.0f)->terms(), terms);
}

TEST(Builders, PredicateFlagLists) {
    struct Case {
        const char* name;
        DUVCList* flags;
        uint8_t expected;
    } cases[] = {
        {"each name", list({sym("negate"), sym("primitive"), sym("cut"), sym("offload"), sym("trigger")}), 31},
        {"any case, other elements ignored", list({sym("Negate"), sym("CUT"), num(7), text("offload"), sym("x")}),
         18},
        {"empty", list({}), 0},
        {"nothing", nullptr, 0},
    };
    // Both out pointers may be null when the caller wants the flag bits alone. The five names
    // together fill the low five bits, 31; negate and cut together give 18, and neither the
    // number, the string "offload" nor the unknown symbol x adds a bit.
    for (const Case& c : cases) EXPECT_EQ(DUVFPredicateProcessFlags(c.flags, nullptr, nullptr), c.expected) << c.name;

    // Two ranges and two frames go into one list to show which of them is reported: the later one
    // wins in both cases, so first and early are dropped.
    DUVBTerm* first = range(0.1f, 0.2f);
    DUVBTerm* limit = range(0.5f, 1.0f);
    DUVCFrame* early = frame({{"a", num(1)}});
    DUVCFrame* late = frame({{"k", sym("v")}});
    DUVBTerm* limitOut = nullptr;
    DUVCFrame* frameOut = nullptr;
    // The flags are again 18, as for negate and cut alone, so ranges, frames and the stray number
    // leave the bits untouched wherever they stand in the list.
    EXPECT_EQ(DUVFPredicateProcessFlags(list({sym("Negate"), first, early, sym("cut"), limit, late, num(7)}),
                                        &limitOut, &frameOut),
              18);
    EXPECT_EQ(limitOut, limit);
    EXPECT_EQ(frameOut, late);
}

TEST(Builders, PrototypeFlagList) {
    // The answer is whether the list holds the symbol cut, in any letter case. Other symbols are
    // passed over, a string with the same text does not count, and a null list means false.
    EXPECT_TRUE(DUVFPrototypeProcessFlags(list({sym("negate"), sym("Cut")})));
    EXPECT_FALSE(DUVFPrototypeProcessFlags(list({sym("negate"), text("cut")})));
    EXPECT_FALSE(DUVFPrototypeProcessFlags(nullptr));
}

TEST(Builders, PredicatesAndFunctorsFromLists) {
    // A pair is a label symbol followed by an argument list. The rows below break that shape one
    // way at a time: wrong length, wrong label type, wrong type of arguments.
    DUVCList* pair = list({sym("p"), list({var("x")})});
    struct Case {
        const char* name;
        DUVCPredicate* predicate;
        const char* text;
    } cases[] = {
        {"bare", DUVFPredicateBuildFromLists(list({}), pair), "#p(:x)"},
        {"flags, limit and frame",
         DUVFPredicateBuildFromLists(list({sym("negate"), sym("primitive"), range(0.5f, 1.0f), frame({{"k", num(1)}})}),
                                     pair),
         "!p(:x) {k = 1} <0.500000|1>"},
        {"frame only", DUVFPredicateBuildFromLists(list({frame({})}), pair), "#p(:x) {}"},
        {"from a functor", DUVFPredicateBuildFromListAndFunctor(list({sym("trigger")}), DUVCFunc::funcWithLabel_terms(
                               DUVCSymbol::symbolWithChars("q"), list({num(1)}))),
         "@q(1)"},
        {"pair of one", DUVFPredicateBuildFromLists(list({}), list({sym("p")})), "<nothing>"},
        {"pair of three", DUVFPredicateBuildFromLists(list({}), list({sym("p"), list({}), list({})})), "<nothing>"},
        {"label not a symbol", DUVFPredicateBuildFromLists(list({}), list({text("p"), list({})})), "<nothing>"},
        {"arguments not a list", DUVFPredicateBuildFromLists(list({}), list({sym("p"), sym("x")})), "<nothing>"},
        {"no functor", DUVFPredicateBuildFromListAndFunctor(list({}), nullptr), "<nothing>"},
    };
    // An empty frame still prints as {} whereas an absent one prints nothing, so the "frame only"
    // row tells the two apart.
    for (const Case& c : cases) EXPECT_EQ(printed(c.predicate), c.text) << c.name;

    // With an empty flag list the predicate gets no bits and the default limit. That limit is
    // compared by pointer, so each call must hand out the same object.
    DUVCPredicate* bare = DUVFPredicateBuildFromLists(list({}), pair);
    EXPECT_EQ(bare->flags(), 0);
    EXPECT_EQ(bare->limit(), DUVFPredicateDefaultLimit());
    EXPECT_EQ(bare->terms(), pair->fetchAtIndex(1));

    // The functor builder takes the same pair as the predicate builder, but its printed form has
    // no leading mark.
    EXPECT_EQ(printed(DUVFFunctorBuildFromList(pair)), "p(:x)");
    EXPECT_EQ(DUVFFunctorBuildFromList(list({sym("p")})), nullptr);
    EXPECT_EQ(DUVFFunctorBuildFromList(nullptr), nullptr);
}

TEST(Builders, CollectVariablesWalksDepthFirst) {
    BUXCObjectMap* map = BUXCObjectMap::map();
    // x occurs twice, once directly and once inside the list, yet yields one key. The frame is
    // searched through its slot value, and the unconstrained wildcard adds nothing.
    DUVBTerm* term = func("f", {var("x"), list({var("y"), var("x")}), frame({{"a", var("z")}}), wildcard()});
    ASSERT_TRUE(DUVFCollectVariablesInTerm(map, term));
    EXPECT_EQ(keysOf(map), "x y z");

    // A labelled variable contributes its own label as well as the variables inside its
    // constraint.
    BUXCObjectMap* constrained = BUXCObjectMap::map();
    ASSERT_TRUE(DUVFCollectVariablesInVariable(
        constrained, static_cast<DUVCVariable*>(DUVCVariable::variableWithLabel_andConstraint(str("v"), list({var("w")})))));
    EXPECT_EQ(keysOf(constrained), "v w");

    // A wildcard's constraint is still walked.
    BUXCObjectMap* wild = BUXCObjectMap::map();
    ASSERT_TRUE(DUVFCollectVariablesInTerm(wild, DUVCVariable::variableAsWildcardWithConstraint(list({var("w")}))));
    EXPECT_EQ(keysOf(wild), "w");

    // Pinned variables go under their identifiers.
    BUXCObjectMap* pinned = BUXCObjectMap::map();
    ASSERT_TRUE(DUVFCollectVariablesInList(pinned, list({var("x"), DUVCVariable::variableWithLabel_andPinning(str("x"), 0x1f)})));
    // The pinning is part of the key, in hexadecimal: 0x1f turns x into x_1f. The pinned and the
    // plain x therefore stay two separate entries.
    EXPECT_EQ(keysOf(pinned), "x x_1f");

    // Both halves of a split list are walked: h comes from the head list and t is the tail
    // variable itself.
    BUXCObjectMap* split = BUXCObjectMap::map();
    ASSERT_TRUE(DUVFCollectVariablesInSplitList(
        split, DUVCSplitList::listWithHead_andTail(list({var("h")}), var("t"))));
    EXPECT_EQ(keysOf(split), "h t");

    // False means the walk could not be done, here for lack of a map. A term without variables is
    // still a success, so callers cannot read true as "something was found".
    EXPECT_FALSE(DUVFCollectVariablesInTerm(nullptr, var("x")));
    EXPECT_TRUE(DUVFCollectVariablesInTerm(map, num(1)));
    EXPECT_TRUE(DUVFCollectVariablesInTerm(map, DUVCConstant::constantWithLabel(str("c"))));
}
