/*
 * Runs the list primitives on goals and compares the status and the answers with what is expected.
 * Most cases are text rows handed to runCases, where an answer prints as its terms followed by @
 * and a truth value of 1 or 0. Three outcomes must be kept apart: a status other than kOK with no
 * answers, kOK with an answer marked @0, and kOK with no answers when an enumeration finds
 * nothing. Tests that need the term objects or a plain count call the primitive directly with a
 * results deque and a flags byte, and read the deque only after the status has been checked.
 */
#include <gtest/gtest.h>

#include "bux/array.h"
#include "reasoning/primitives/lists.h"
#include "reasoning/terms/terms.h"
#include "structures_fixture.h"

using structures::call;
using structures::Case;
using structures::runCases;

namespace {

// kBad is the status these tables expect for goals of the wrong shape, kNoMem for lists that
// cannot be made, and kTooMany for searches over the answer limit.
constexpr uint32_t kOK = 0, kBad = 12, kNoMem = 2, kTooMany = kBUXStatusTooMany;

// The last term stands for the list of all the terms before it, so lst.make([1, 2], 3, :r) binds r
// to [[1, 2], 3]. A last term that cannot match, such as 5, is a false answer. A goal with one
// term is refused.
TEST(ListBuilding, MakeAndCat) {
    runCases(DUVFPrimitiveListMake, {
        {"lst.make([1, 2], 3, :r)", kOK, {"[[1, 2], 3, [[1, 2], 3]] @1"}},
        {"lst.make(a, [a])", kOK, {"[a, [a]] @1"}},
        {"lst.make(a, [b])", kOK, {"[a, [b]] @0"}},
        {"lst.make(a, [:x])", kOK, {"[a, [:x]] @1"}},
        {"lst.make(a, 5)", kOK, {"[a, 5] @0"}},
        {"lst.make(:r)", kBad, {}},
    });
    // Lists are spliced one level and any other term counts as one element. The open list [4| :t]
    // gives 4 and then :t itself, as the last element of the result.
    runCases(DUVFPrimitiveListCat, {
        {"lst.cat([1, 2], 3, [4| :t], :r)", kOK, {"[[1, 2], 3, [4| :t], [1, 2, 3, 4, :t]] @1"}},
        {"lst.cat([], [], :r)", kOK, {"[[], [], []] @1"}},
        {"lst.cat([a], [b], [a, b])", kOK, {"[[a], [b], [a, b]] @1"}},
        {"lst.cat([a], [b], [b, a])", kOK, {"[[a], [b], [b, a]] @0"}},
        {"lst.cat([a])", kBad, {}},
    });
}

// A list nested `depth` deep around the symbol a.
DUVBTerm* nested(uint32_t depth) {
    // The bare symbol counts as the first level, which is why the loop starts at 1: nested(1) is a
    // and nested(3) is [[a]].
    DUVBTerm* term = DUVCSymbol::symbolWithChars("a");
    for (uint32_t i = 1; i < depth; i++) term = DUVCList::listWithTerms(term, nullptr);
    return term;
}

TEST(ListBuilding, AnswersNeverNestDeeperThanTerms) {
    // lst.make wraps its terms once more: at the depth bound the answer cannot be made.
    for (uint32_t depth : {kDUVTermMaxDepth - 2, kDUVTermMaxDepth - 1}) {
        // The goal's own list adds one level to nested(depth), while the answer adds two: the list
        // that is made, and the terms around it. From the maximum less 2 the answer lands exactly
        // on the bound. From the maximum less 1 the goal still fits, as the next assertion needs,
        // but its answer would be one level too deep.
        DUVCList* terms = DUVCList::listWithTerms(nested(depth), DUVCVariable::variableWithLabel(BUX_STR("r")), nullptr);
        ASSERT_NE(terms, nullptr);
        DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(BUX_STR("lst.make"), terms);
        BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
        uint8_t flags = 0;
        uint32_t status = DUVFPrimitiveListMake(nullptr, nullptr, predicate, results, &flags);
        if (depth == kDUVTermMaxDepth - 2) {
            // This has to be an ASSERT: after a failed call the deque would have no head to cast
            // and read.
            ASSERT_EQ(status, kOK);
            EXPECT_LE(static_cast<DUVCStatement*>(results->head())->terms()->depth(), kDUVTermMaxDepth);
        } else {
            // A failed build reports its status and leaves the deque empty, with no partial answer
            // in it.
            EXPECT_EQ(status, kNoMem);
            EXPECT_EQ(results->count(), 0u);
        }
    }
}

TEST(ListBuilding, LengthCountsChecksAndBuilds) {
    // The first term picks the mode. A list is counted and compared with, or bound to, the second
    // term; a variable is bound to a new list of the given length, filled with the third term if
    // there is one. A wrong count is a false answer, but a second term that is no number is
    // refused, and so is a goal where both terms are variables.
    runCases(DUVFPrimitiveListLength, {
        {"lst.length([a, b, c], :n)", kOK, {"[[a, b, c], 3] @1"}},
        {"lst.length([a, b], 3)", kOK, {"[[a, b], 3] @0"}},
        {"lst.length([a, b], 2)", kOK, {"[[a, b], 2] @1"}},
        // A count read as unsigned: -1 is huge, 2.9 truncates to 2.
        {"lst.length([a, b], -1)", kOK, {"[[a, b], -1] @0"}},
        {"lst.length([a, b], 2.9)", kOK, {"[[a, b], 2.900000] @1"}},
        {"lst.length(:l, 2, 0)", kOK, {"[[0, 0], 2, 0] @1"}},
        {"lst.length(:l, 0)", kOK, {"[[], 0] @1"}},
        // With a fill term and a list, the answer keeps the three terms so it can match the goal.
        {"lst.length([a], :n, 0)", kOK, {"[[a], 1, 0] @1"}},
        {"lst.length(:l, :n)", kBad, {}},
        {"lst.length(\"x\", 1)", kBad, {}},
        {"lst.length([a], b)", kBad, {}},
        {"lst.length(:l, x)", kBad, {}},
        {"lst.length([a])", kBad, {}},
        // A negative or huge length would be a list no memory holds: refused, not attempted.
        {"lst.length(:l, -1)", kNoMem, {}},
        {"lst.length(:l, 4000000000)", kNoMem, {}},
    });
}

// Every wildcard prints as _, so the text alone cannot show whether the slots share one variable.
// The second call keeps the term objects to find out.
TEST(ListBuilding, LengthMakesDistinctWildcards) {
    structures::Outcome outcome = call(DUVFPrimitiveListLength, "lst.length(:l, 3)");
    ASSERT_EQ(outcome.status, kOK);
    ASSERT_EQ(outcome.answers.size(), 1u);
    EXPECT_EQ(outcome.answers[0], "[[_, _, _], 3] @1");
    // Each slot its own variable: binding one leaves the others free.
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    uint8_t flags = 0;
    ASSERT_EQ(DUVFPrimitiveListLength(nullptr, nullptr, structures::predicateOf("lst.length(:l, 3)"), results, &flags),
              kOK);
    // The answer repeats the goal's terms with the variables filled in, so its first term is the
    // list that was made for :l.
    DUVCList* made = static_cast<DUVCStatement*>(results->head())->terms()->head()->asList();
    ASSERT_NE(made, nullptr);
    // These two checks compare pointers, so each neighbouring slot must hold a different object.
    EXPECT_NE(made->fetchAtIndex(0), made->fetchAtIndex(1));
    EXPECT_NE(made->fetchAtIndex(1), made->fetchAtIndex(2));
    // Two separate objects could still carry the same identifier, so the identifiers are compared
    // as well.
    EXPECT_NE(made->fetchAtIndex(0)->asVariable()->identifier()->compareToString(
                  made->fetchAtIndex(1)->asVariable()->identifier()),
              0);
}

// Each matching element gives its own answer, repeated values included, and each match starts with
// free variables. In lst.member(3, [1, :z, 3]) the second element matches by binding z to 3, which
// shows as [1, 3, 3]; the third matches by itself and leaves :z free. A variable searched in an
// empty list gives no answers, while a symbol that is not found gives one false answer.
TEST(ListSearch, MemberEnumeratesOrMatches) {
    runCases(DUVFPrimitiveListMember, {
        {"lst.member(:x, [])", kOK, {}},
        {"lst.member(:x, [a, b, a])", kOK, {"[a, [a, b, a]] @1", "[b, [a, b, a]] @1", "[a, [a, b, a]] @1"}},
        {"lst.member(c, [a, b])", kOK, {"[c, [a, b]] @0"}},
        {"lst.member(f(:a), [f(1), g(2), f(3)])", kOK, {"[f(1), [f(1), g(2), f(3)]] @1", "[f(3), [f(1), g(2), f(3)]] @1"}},
        {"lst.member(3, [1, :z, 3])", kOK, {"[3, [1, 3, 3]] @1", "[3, [1, :z, 3]] @1"}},
        // A variable met twice in X must match consistently within one element.
        {"lst.member(p(:a, :a), [p(1, 2), p(3, 3)])", kOK, {"[p(3, 3), [p(1, 2), p(3, 3)]] @1"}},
        {"lst.member(a, b)", kBad, {}},
        {"lst.member(a)", kBad, {}},
    });
    // This is the negation of member: true when no element matches, and so true for an empty list.
    // It binds nothing, so p(:x, :x) comes back with its variables still free.
    runCases(DUVFPrimitiveListExcept, {
        {"lst.except(c, [a, b])", kOK, {"[c, [a, b]] @1"}},
        {"lst.except(a, [])", kOK, {"[a, []] @1"}},
        {"lst.except(b, [a, b])", kOK, {"[b, [a, b]] @0"}},
        {"lst.except(p(:x, :x), [p(1, 2)])", kOK, {"[p(:x, :x), [p(1, 2)]] @1"}},
        {"lst.except(a, a)", kBad, {}},
    });
}

// Every match is dropped, not just the first, and each element is tried with free variables: f(:x)
// removes both f(1) and f(2), though x could not be both at once. When a given result differs, the
// false answer carries the computed list, [b, c], in place of the goal's [c, b].
TEST(ListSearch, RemoveKeepsOrder) {
    runCases(DUVFPrimitiveListRemove, {
        {"lst.remove(a, [a, b, a], :r)", kOK, {"[a, [a, b, a], [b]] @1"}},
        {"lst.remove(c, [a, b], :r)", kOK, {"[c, [a, b], [a, b]] @1"}},
        {"lst.remove(a, [a, b, a, c], [b, c])", kOK, {"[a, [a, b, a, c], [b, c]] @1"}},
        {"lst.remove(a, [a, b, a, c], [c, b])", kOK, {"[a, [a, b, a, c], [b, c]] @0"}},
        {"lst.remove(f(:x), [f(1), g(1), f(2)], :r)", kOK, {"[f(:x), [f(1), g(1), f(2)], [g(1)]] @1"}},
        {"lst.remove(a, b, :r)", kBad, {}},
    });
}

TEST(ListParts, HeadTailRestInit) {
    runCases(DUVFPrimitiveListHead, {
        {"lst.head([1, 2, 3], :h)", kOK, {"[[1, 2, 3], 1] @1"}},
        {"lst.head([1, 2, 3], 1)", kOK, {"[[1, 2, 3], 1] @1"}},
        {"lst.head([1, 2, 3], 2)", kOK, {"[[1, 2, 3], 2] @0"}},
        {"lst.head([], 1)", kOK, {"[[], 1] @0"}},
        // Nothing to answer: the goal fails with a false answer, never a missing term.
        {"lst.head([], :h)", kOK, {"[[], :h] @0"}},
        {"lst.head(a, :h)", kBad, {}},
    });
    // The tail here is the last element, 3 for [1, 2, 3]; the list without its first element is
    // what lst.rest gives.
    runCases(DUVFPrimitiveListTail, {
        {"lst.tail([1, 2, 3], :t)", kOK, {"[[1, 2, 3], 3] @1"}},
        {"lst.tail([], :t)", kOK, {"[[], :t] @0"}},
    });
    runCases(DUVFPrimitiveListRest, {
        {"lst.rest([1, 2, 3], :r)", kOK, {"[[1, 2, 3], [2, 3]] @1"}},
        {"lst.rest([1], :r)", kOK, {"[[1], []] @1"}},
        {"lst.rest([], :r)", kOK, {"[[], :r] @0"}},
        {"lst.rest([1, 2], [2])", kOK, {"[[1, 2], [2]] @1"}},
    });
    // Everything but the last element. Unlike lst.rest, which is false for an empty list, this
    // answers [] with [] and is true.
    runCases(DUVFPrimitiveListInit, {
        {"lst.init([1, 2, 3], :i)", kOK, {"[[1, 2, 3], [1, 2]] @1"}},
        {"lst.init([], :i)", kOK, {"[[], []] @1"}},
        {"lst.init([1, 2], [2])", kOK, {"[[1, 2], [2]] @0"}},
    });
    // A term that is not a list gives a false answer here, where lst.head refuses it.
    runCases(DUVFPrimitiveListEmpty, {
        {"lst.empty([])", kOK, {"[[]] @1"}},
        {"lst.empty([1])", kOK, {"[[1]] @0"}},
        {"lst.empty(\"\")", kOK, {"[\"\"] @0"}},
        {"lst.empty([], [])", kBad, {}},
    });
}

TEST(ListParts, ItemByIndexOrByValue) {
    // Indexes count from 0. One that is out of range, negative or a symbol is a false answer,
    // while a list as index is refused. A free index with a known value finds the first match
    // only, 0 for a in [a, b, a]; with both free, every pair of index and element is answered.
    runCases(DUVFPrimitiveListItem, {
        {"lst.item([a, b, c], 1, :x)", kOK, {"[[a, b, c], 1, b] @1"}},
        {"lst.item([a, b, c], 1, b)", kOK, {"[[a, b, c], 1, b] @1"}},
        {"lst.item([a, b, c], 1, c)", kOK, {"[[a, b, c], 1, c] @0"}},
        {"lst.item([a, b, c], 3, :x)", kOK, {"[[a, b, c], 3, :x] @0"}},
        {"lst.item([a, b, c], -1, :x)", kOK, {"[[a, b, c], -1, :x] @0"}},
        {"lst.item([a, b, c], x, :x)", kOK, {"[[a, b, c], x, :x] @0"}},
        {"lst.item([a, b, c], :i, c)", kOK, {"[[a, b, c], 2, c] @1"}},
        {"lst.item([a, b, a], :i, a)", kOK, {"[[a, b, a], 0, a] @1"}},
        {"lst.item([a, b], :i, z)", kOK, {"[[a, b], :i, z] @0"}},
        {"lst.item([a, b], :i, :x)", kOK, {"[[a, b], 0, a] @1", "[[a, b], 1, b] @1"}},
        {"lst.item([], :i, :x)", kOK, {}},
        {"lst.item([a], [0], :x)", kBad, {}},
        {"lst.item(a, 0, :x)", kBad, {}},
    });
}

TEST(ListOrder, FlipAndDiff) {
    // The reversal works from whichever side is a list, so one of them may be a variable but not
    // both. A side that is neither a list nor a variable is refused.
    runCases(DUVFPrimitiveListFlip, {
        {"lst.flip([1, 2, 3], :r)", kOK, {"[[1, 2, 3], [3, 2, 1]] @1"}},
        {"lst.flip(:l, [1, 2])", kOK, {"[[2, 1], [1, 2]] @1"}},
        {"lst.flip([1, 2], [2, 1])", kOK, {"[[1, 2], [2, 1]] @1"}},
        {"lst.flip([1, 2], [1, 2])", kOK, {"[[1, 2], [1, 2]] @0"}},
        {"lst.flip([1, 2], [1])", kOK, {"[[1, 2], [1]] @0"}},
        {"lst.flip([], [])", kOK, {"[[], []] @1"}},
        {"lst.flip(:l, :r)", kBad, {}},
        {"lst.flip([1], 1)", kBad, {}},
    });
    // True when no two elements can match. [1, :x] is false because x could still become 1.
    runCases(DUVFPrimitiveListDiff, {
        {"lst.diff([])", kOK, {"[[]] @1"}},
        {"lst.diff([1])", kOK, {"[[1]] @1"}},
        {"lst.diff([1, 2, 3])", kOK, {"[[1, 2, 3]] @1"}},
        {"lst.diff([1, 2, 1])", kOK, {"[[1, 2, 1]] @0"}},
        {"lst.diff([1, :x])", kOK, {"[[1, :x]] @0"}},
        {"lst.diff(1)", kBad, {}},
    });
}

TEST(ListPermutations, PermuteOrderAndLimit) {
    BUXCObjectArray* results = BUXCObjectArray::arrayWithCapacity(8);
    DUVBTerm* terms[3] = {DUVCSymbol::symbolWithChars("a"), DUVCSymbol::symbolWithChars("b"),
                          DUVCSymbol::symbolWithChars("c")};
    ASSERT_EQ(DUVFPermute(terms, 3, 0, results, 100), kOK);
    std::vector<std::string> shown;
    for (uint64_t i = 0; i < results->count(); i++) shown.push_back(structures::show(results->fetchAtIndex(i)));
    // The order comes from swapping in place, not from sorting. Exchanging the first and third of
    // a, b, c leaves c, b, a, so that arrangement comes before c, a, b.
    EXPECT_EQ(shown, (std::vector<std::string>{"[a, b, c]", "[a, c, b]", "[b, a, c]", "[b, c, a]", "[c, b, a]",
                                               "[c, a, b]"}));
    EXPECT_STREQ(terms[0]->asSymbol()->chars(), "a");  // the scratch order is restored
    // Fixed leading positions, and a limit that refuses before anything is made.
    BUXCObjectArray* tail = BUXCObjectArray::arrayWithCapacity(8);
    // A start of 1 keeps a in front and arranges the other two, hence 2 answers.
    ASSERT_EQ(DUVFPermute(terms, 3, 1, tail, 100), kOK);
    EXPECT_EQ(tail->count(), 2u);
    BUXCObjectArray* capped = BUXCObjectArray::arrayWithCapacity(8);
    // Three terms have 6 arrangements, one more than the limit of 5.
    EXPECT_EQ(DUVFPermute(terms, 3, 0, capped, 5), kTooMany);
    EXPECT_EQ(capped->count(), 0u);
}

TEST(ListPermutations, SpanOverListsAndRanges) {
    // The second list matters for its length, not its elements: the symbol x in [x] is replaced by
    // 0, the lower bound of <0|9>. An empty one gives a single answer with []. Two lists of
    // different lengths end with a status of their own, 22.
    runCases(DUVFPrimitiveListSpan, {
        {"lst.span([1, 2], [:a, :b])", kOK, {"[[1, 2], [1, 2]] @1", "[[1, 2], [2, 1]] @1"}},
        {"lst.span([1, 2], [:a, :b, :c])", 22, {}},
        {"lst.span(<0|9>, [])", kOK, {"[<0|9>, []] @1"}},
        {"lst.span(<0|9>, [x])", kOK, {"[<0|9>, [0]] @1"}},
        {"lst.span(<0|9>, [x, y, z])",
         kOK,
         {"[<0|9>, [0, 3.333333, 9]] @1", "[<0|9>, [0, 9, 3.333333]] @1", "[<0|9>, [3.333333, 0, 9]] @1",
          "[<0|9>, [3.333333, 9, 0]] @1", "[<0|9>, [9, 3.333333, 0]] @1", "[<0|9>, [9, 0, 3.333333]] @1"}},
        {"lst.span(a, [x])", kBad, {}},
        {"lst.span([a], x)", kBad, {}},
        // Ten elements would give 3,628,800 answers: refused before any is made.
        {"lst.span([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [a, b, c, d, e, f, g, h, i, j])", kTooMany, {}},
        {"lst.span(<0|9>, [a, b, c, d, e, f, g, h, i, j])", kTooMany, {}},
    });
    // Nine elements, the most the limit allows: every arrangement is answered.
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    uint8_t flags = 0;
    DUVCPredicate* nine = structures::predicateOf("lst.span([1, 2, 3, 4, 5, 6, 7, 8, 9], [a, b, c, d, e, f, g, h, i])");
    EXPECT_EQ(DUVFPrimitiveListSpan(nullptr, nullptr, nine, results, &flags), kOK);
    // 9! is 362,880. The answers are counted rather than printed and compared one by one.
    EXPECT_EQ(results->count(), 362880u);
}

TEST(ListCompare, SwapInclExclJoin) {
    // Replaces the element at an index counted from 0. An index out of range, or a last term that
    // cannot match, gives a false answer with the goal's terms unchanged: [:y, :y] fails because y
    // cannot be both x and b. The replacement must be known, and a symbol as index is refused
    // here, though lst.item answers it with false.
    runCases(DUVFPrimitiveListSwap, {
        {"lst.swap([a, b, c], 1, x, :r)", kOK, {"[[a, b, c], 1, x, [a, x, c]] @1"}},
        {"lst.swap([a, b], 5, x, :r)", kOK, {"[[a, b], 5, x, :r] @0"}},
        {"lst.swap([a, b], -1, x, :r)", kOK, {"[[a, b], -1, x, :r] @0"}},
        {"lst.swap([a, b], 0, x, [x])", kOK, {"[[a, b], 0, x, [x]] @0"}},
        {"lst.swap([a, b], 0, x, [x, b])", kOK, {"[[a, b], 0, x, [x, b]] @1"}},
        {"lst.swap([a, b], 0, x, [:y, :y])", kOK, {"[[a, b], 0, x, [:y, :y]] @0"}},
        {"lst.swap([a, b], 0, x, 7)", kOK, {"[[a, b], 0, x, 7] @0"}},
        {"lst.swap([a, b], 0, :x, :r)", kBad, {}},
        {"lst.swap([a, b], a, x, :r)", kBad, {}},
    });
    // True when each element of the second list is in the first, in whatever order. An empty list
    // on either side makes it false, and a variable among the elements is refused.
    runCases(DUVFPrimitiveListIncl, {
        {"lst.incl([a, b, c], [c, a])", kOK, {"[[a, b, c], [c, a]] @1"}},
        {"lst.incl([a, b], [a, d])", kOK, {"[[a, b], [a, d]] @0"}},
        {"lst.incl([a, b], [])", kOK, {"[[a, b], []] @0"}},
        {"lst.incl([], [a])", kOK, {"[[], [a]] @0"}},
        {"lst.incl([a], [:x])", kBad, {}},
        {"lst.incl(a, [a])", kBad, {}},
    });
    // True when the lists share no element, but the empty cases differ by side: an empty first
    // list is true, an empty second one false. So this is not simply the opposite of lst.incl,
    // which is also false for an empty second list.
    runCases(DUVFPrimitiveListExcl, {
        {"lst.excl([a, b], [c, d])", kOK, {"[[a, b], [c, d]] @1"}},
        {"lst.excl([a, b], [d, a])", kOK, {"[[a, b], [d, a]] @0"}},
        {"lst.excl([], [a])", kOK, {"[[], [a]] @1"}},
        {"lst.excl([a], [])", kOK, {"[[a], []] @0"}},
    });
    // The union takes elements from the two lists in turn and skips those already taken: [1, 2, 3]
    // and [3, 4] give 1, 3, 2, 4, and the last 3 is dropped. With one list empty the other comes
    // back as it is, repeats included, so [1, 1] stays [1, 1]. A given third list must have the
    // same order to match.
    runCases(DUVFPrimitiveListJoin, {
        {"lst.join([1, 2], [2, 3], [1, 2, 3])", kOK, {"[[1, 2], [2, 3], [1, 2, 3]] @1"}},
        {"lst.join([1, 2], [2, 3], [1, 2])", kOK, {"[[1, 2], [2, 3], [1, 2]] @0"}},
        {"lst.join([1, 2, 3], [3, 4], :u)", kOK, {"[[1, 2, 3], [3, 4], [1, 3, 2, 4]] @1"}},
        {"lst.join([1, 1], [2], :u)", kOK, {"[[1, 1], [2], [1, 2]] @1"}},
        {"lst.join([1, 1], [], :u)", kOK, {"[[1, 1], [], [1, 1]] @1"}},
        {"lst.join([], [], :u)", kOK, {"[[], [], []] @1"}},
        {"lst.join([1], [2], x)", kOK, {"[[1], [2], x] @0"}},
        {"lst.join(1, [2], :u)", kBad, {}},
    });
}

}  // namespace
