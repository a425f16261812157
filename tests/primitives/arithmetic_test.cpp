// Arithmetic and ordering primitives: every mode of each relation, the kinds of the computed
// numbers, and the shapes that are malformed.
#include "primitives/values_support.h"
#include "reasoning/primitives/arithmetic.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"

#include <utility>

namespace {

using values::Case;

// Any one of the three terms may be the unknown: the third is the sum, and a missing operand is
// the third term minus the other one, so add(2, :x, 5) gives 5 - 2 = 3.
TEST(ArithmeticPrimitives, AddSolvesEachOperandAndChecks) {
    // A row holds the primitive, the goal and the printed outcome. "1" is a true answer, with the
    // new bindings in braces, and "0" is a false one. The rows around 0.3 bracket the epsilon: a
    // difference of 1e-8 is accepted and one of 1e-4 is not.
    values::expectCases({
        {DUVFPrimitiveAdd, "add(2, 3, :x)", "1 {x=5}"},
        {DUVFPrimitiveAdd, "add(2, :x, 5)", "1 {x=3}"},
        {DUVFPrimitiveAdd, "add(:x, 3, 5)", "1 {x=2}"},
        {DUVFPrimitiveAdd, "add(2, 3, 5)", "1"},
        {DUVFPrimitiveAdd, "add(2, 3, 6)", "0"},
        // Checks unify, so reals agree within the configured epsilon.
        {DUVFPrimitiveAdd, "add(0.1, 0.2, 0.3)", "1"},
        {DUVFPrimitiveAdd, "add(0.1, 0.2, 0.30000001)", "1"},
        {DUVFPrimitiveAdd, "add(0.1, 0.2, 0.3001)", "0"},
        {DUVFPrimitiveAdd, "add(2, 3, 5.0)", "1"},
        // A known result of another kind simply does not unify.
        {DUVFPrimitiveAdd, "add(2, 3, \"5\")", "0"},
        {DUVFPrimitiveAdd, "add(2, 3, five)", "0"},
        {DUVFPrimitiveAdd, "add(-2, 0.5, :x)", "1 {x=-1.500000}"},
    });
}

// Each operation is solved for either operand. In sub(:x, 3, 5) the unknown is 5 + 3 = 8, but in
// sub(10, :x, 4) it is 10 - 4 = 6, so the two positions need different inverses. The same holds
// for div: the dividend is 4 * 2 = 8, the divisor 8 / 4 = 2.
TEST(ArithmeticPrimitives, SubMulDivSolveTheirInverses) {
    // Division by zero is an answer, not an error: the unknown is bound to NaN, also when the zero
    // only turns up while solving, as in mul(:x, 0, 10). With every term known the NaN has to
    // unify with the given result, so div(1, 0, 0) is false.
    values::expectCases({
        {DUVFPrimitiveSub, "sub(10, 4, :x)", "1 {x=6}"},
        {DUVFPrimitiveSub, "sub(:x, 3, 5)", "1 {x=8}"},
        {DUVFPrimitiveSub, "sub(10, :x, 4)", "1 {x=6}"},
        {DUVFPrimitiveSub, "sub(4, :x, 10)", "1 {x=-6}"},
        {DUVFPrimitiveSub, "sub(10, 4, 6)", "1"},
        // Two unsigned operands wrap modulo 2^64.
        {DUVFPrimitiveSub, "sub(3u, 5u, :x)", "1 {x=18446744073709551614}"},
        {DUVFPrimitiveMul, "mul(3, 4, :x)", "1 {x=12}"},
        {DUVFPrimitiveMul, "mul(2, :x, 8)", "1 {x=4}"},
        {DUVFPrimitiveMul, "mul(:x, 4, 10)", "1 {x=2.500000}"},
        {DUVFPrimitiveMul, "mul(:x, 0, 10)", "1 {x=NaN}"},
        {DUVFPrimitiveMul, "mul(3, 4, 12.0)", "1"},
        {DUVFPrimitiveDiv, "div(7, 2, :x)", "1 {x=3.500000}"},
        {DUVFPrimitiveDiv, "div(6, 2, :x)", "1 {x=3}"},
        {DUVFPrimitiveDiv, "div(1, 0, :x)", "1 {x=NaN}"},
        {DUVFPrimitiveDiv, "div(1, 0.0, :x)", "1 {x=NaN}"},
        {DUVFPrimitiveDiv, "div(1, 0, 0)", "0"},
        {DUVFPrimitiveDiv, "div(8, :x, 4)", "1 {x=2}"},
        {DUVFPrimitiveDiv, "div(8, :x, 0)", "1 {x=NaN}"},
        {DUVFPrimitiveDiv, "div(:x, 2, 4)", "1 {x=8}"},
        {DUVFPrimitiveDiv, "div(7, 2, 3.5)", "1"},
    });
}

// An unknown dividend can have several solutions. The search starts at divisor times quotient and
// goes up by one while the truncated quotient stays the same: for 3 and 2 it starts at 6, answers
// 6, 7 and 8, and stops at 9, whose quotient is 3.
TEST(ArithmeticPrimitives, IntegerDivisionEnumeratesDividends) {
    // Quotients are cut toward zero, so -7 by 2 gives -3 and not -4. An unknown divisor gets a
    // single answer, the truncated 7 / 3 = 2. Near 1e20 neighbouring doubles are 16384 apart, so
    // adding one leaves the dividend as it was and the upward count would never end.
    values::expectCases({
        {DUVFPrimitiveIntDiv, "div.int(:x, 3, 2)", "1 {x=6} | 1 {x=7} | 1 {x=8}"},
        {DUVFPrimitiveIntDiv, "div.int(:x, 1, 4)", "1 {x=4}"},
        {DUVFPrimitiveIntDiv, "div.int(:x, 2, 3)", "1 {x=6} | 1 {x=7}"},
        // Counting upward from -6, the next quotient by -2 is already 2.
        {DUVFPrimitiveIntDiv, "div.int(:x, -2, 3)", "1 {x=-6}"},
        // The first dividend is answered without a test; the next quotient by 0 is NaN.
        {DUVFPrimitiveIntDiv, "div.int(:x, 0, 5)", "1 {x=0}"},
        {DUVFPrimitiveIntDiv, "div.int(7, 2, :x)", "1 {x=3}"},
        {DUVFPrimitiveIntDiv, "div.int(-7, 2, :x)", "1 {x=-3}"},
        {DUVFPrimitiveIntDiv, "div.int(7, :x, 3)", "1 {x=2}"},
        {DUVFPrimitiveIntDiv, "div.int(7, 2, 3)", "1"},
        {DUVFPrimitiveIntDiv, "div.int(7, 2, 4)", "0"},
        // No trap for an integer zero divisor.
        {DUVFPrimitiveIntDiv, "div.int(7, 0, :x)", "1 {x=NaN}"},
        {DUVFPrimitiveIntDiv, "div.int(7, :x, 0)", "1 {x=NaN}"},
        // A dividend that one does not raise would be answered for ever: refused.
        {DUVFPrimitiveIntDiv, "div.int(:x, 1e20, 1)", "status 12"},
    });
}

TEST(ArithmeticPrimitives, IntegerDivisionStopsAtTheAnswerLimit) {
    // Two million dividends give the quotient 0 by 2000000; the call is refused at one million.
    prim::Outcome out = prim::call(DUVFPrimitiveIntDiv, "div.int(:x, 2000000, 0)");
    // Reaching the limit is reported through the status, but the answers found so far stay in the
    // results.
    EXPECT_EQ(out.status, kBUXStatusTooMany);
    // Stops the test when there are fewer answers, because the next line reads the last one by
    // index. The search starts at 2000000 * 0 = 0, so the answer at index 999999 has the dividend
    // 999999.
    ASSERT_EQ(out.count(), 1000000u);
    EXPECT_EQ(prim::show(out.answer(999999)->terms()), "[999999, 2000000, 0]");
}

// The remainder takes the sign of the dividend: -7 is 3 * -2 - 1, hence -1. Unlike the other
// operations mod is not solved backwards, as 1, 4, 7 and so on all leave 1 when divided by 3.
TEST(ArithmeticPrimitives, ModAndInv) {
    // inv negates and works in both directions. An unsigned 3 becomes a signed -3 instead of
    // wrapping. A known second term that is not a number is refused here, whereas add(2, 3, "5")
    // is merely false.
    values::expectCases({
        {DUVFPrimitiveMod, "mod(7, 3, :x)", "1 {x=1}"},
        {DUVFPrimitiveMod, "mod(-7, 3, :x)", "1 {x=-1}"},
        {DUVFPrimitiveMod, "mod(7.5, 2, :x)", "1 {x=1.500000}"},
        {DUVFPrimitiveMod, "mod(7, 3, 1)", "1"},
        {DUVFPrimitiveMod, "mod(7, 3, 2)", "0"},
        // An integer zero divisor gives NaN, never a trap.
        {DUVFPrimitiveMod, "mod(7, 0, :x)", "1 {x=NaN}"},
        {DUVFPrimitiveMod, "mod(7u, 0u, :x)", "1 {x=NaN}"},
        {DUVFPrimitiveMod, "mod(:x, 3, 1)", "status 12"},
        {DUVFPrimitiveMod, "mod(7, :x, 1)", "status 12"},
        {DUVFPrimitiveInv, "inv(3, :x)", "1 {x=-3}"},
        {DUVFPrimitiveInv, "inv(:x, -2.5)", "1 {x=2.500000}"},
        {DUVFPrimitiveInv, "inv(3, -3)", "1"},
        {DUVFPrimitiveInv, "inv(3, 3)", "0"},
        {DUVFPrimitiveInv, "inv(3u, :x)", "1 {x=-3}"},
        {DUVFPrimitiveInv, "inv(:x, :y)", "status 12"},
        {DUVFPrimitiveInv, "inv(\"a\", :x)", "status 12"},
        {DUVFPrimitiveInv, "inv(3, \"a\")", "status 12"},
        {DUVFPrimitiveInv, "inv([3], :x)", "status 12"},
        {DUVFPrimitiveInv, "inv(:x, [3])", "status 12"},
        {DUVFPrimitiveInv, "inv(3)", "status 12"},
    });
}

// The last term is the result and those before it are operands. Strings, atoms and unbound
// variables add nothing, and a skipped variable stays unbound. With no number among the operands
// the sum is 0, which is why sum(a, b, 0) holds.
TEST(ArithmeticPrimitives, SumSkipsWhatIsNotANumber) {
    values::expectCases({
        {DUVFPrimitiveSum, "sum(1, \"a\", 2.5, :s)", "1 {s=3.500000}"},
        {DUVFPrimitiveSum, "sum(1, :a, 2, :s)", "1 {s=3}"},
        {DUVFPrimitiveSum, "sum(1, 2, 3)", "1"},
        {DUVFPrimitiveSum, "sum(1, 2, 4)", "0"},
        {DUVFPrimitiveSum, "sum(a, b, 0)", "1"},
        {DUVFPrimitiveSum, "sum(1, 2, [3])", "0"},
        {DUVFPrimitiveSum, "sum(:a, :s)", "status 12"},
        {DUVFPrimitiveSum, "sum(5)", "status 12"},
    });
    // The solving answer keeps every operand and carries the sum last.
    prim::Outcome out = prim::call(DUVFPrimitiveSum, "sum(1, \"a\", 2.5, :s)");
    EXPECT_EQ(out.terms(), "[1, \"a\", 2.500000, 3.500000]");
}

// Equal numbers score 1, and the score can fall below 0, so it is no fraction between 0 and 1.
// Unequal terms of a shared non-numeric kind score 0 here.
TEST(ArithmeticPrimitives, SimilarityOfNumbersAndOtherTerms) {
    // The order of the checks shows in the refusals. A variable in either compared term, even
    // inside a list, is refused; then a difference in kind gives false before the third term is
    // looked at. Only for terms of one kind does a list in third place count as malformed.
    // Integers and reals are one kind here.
    values::expectCases({
        {DUVFPrimitiveSim, "sim(1, 1, :s)", "1 {s=1}"},
        {DUVFPrimitiveSim, "sim(1, 3, :s)", "1 {s=-0.333333}"},
        {DUVFPrimitiveSim, "sim(1, 1.0, 1)", "1"},
        {DUVFPrimitiveSim, "sim(1, 3, 1)", "0"},
        {DUVFPrimitiveSim, "sim(\"a\", \"b\", :s)", "1 {s=0}"},
        {DUVFPrimitiveSim, "sim(f(a), f(b), :s)", "1 {s=0}"},
        // Different kinds: false, whatever the third term, which stays unbound.
        {DUVFPrimitiveSim, "sim(1, \"a\", :s)", "0"},
        {DUVFPrimitiveSim, "sim(1, \"a\", [x])", "0"},
        {DUVFPrimitiveSim, "sim(:x, 1, :s)", "status 12"},
        {DUVFPrimitiveSim, "sim(1, [:x], :s)", "status 12"},
        {DUVFPrimitiveSim, "sim(1, 1, [1])", "status 12"},
        {DUVFPrimitiveSim, "sim(1, 1)", "status 12"},
    });
}

// Equal operands separate the strict relations from the inclusive ones. Signed and unsigned
// numbers compare by value: -1 is below 1u, although converting -1 to unsigned would make it the
// largest number.
TEST(ArithmeticPrimitives, OrderingComparesFoundationNumbers) {
    // The pair 0.30000001 and 0.3 passes as equal when add unifies its result, yet is ordered
    // here. Relations never bind, so an unbound operand gives false, and only a wrong number of
    // terms is refused.
    values::expectCases({
        {DUVFPrimitiveGreater, "gt(3, 2)", "1"},
        {DUVFPrimitiveGreater, "gt(2, 2)", "0"},
        {DUVFPrimitiveGreaterOrSame, "gte(2, 2)", "1"},
        {DUVFPrimitiveSmallerOrSame, "lte(2, 2)", "1"},
        {DUVFPrimitiveSmaller, "lt(2, 2)", "0"},
        {DUVFPrimitiveSmaller, "lt(1, 2.5)", "1"},
        {DUVFPrimitiveGreater, "gt(3u, 2)", "1"},
        {DUVFPrimitiveSmaller, "lt(-1, 1u)", "1"},
        // The foundation's tolerance (2^-52), not the unification epsilon.
        {DUVFPrimitiveGreater, "gt(0.30000001, 0.3)", "1"},
        {DUVFPrimitiveGreaterOrSame, "gte(0.3, 0.30000001)", "0"},
        // Operands that are not numbers make the test false, not malformed.
        {DUVFPrimitiveGreater, "gt(\"b\", \"a\")", "0"},
        {DUVFPrimitiveSmallerOrSame, "lte(:x, 1)", "0"},
        {DUVFPrimitiveGreaterOrSame, "gte([1], [1])", "0"},
        {DUVFPrimitiveGreater, "gt(1)", "status 12"},
        {DUVFPrimitiveSmaller, "lt(1, 2, 3)", "status 12"},
    });
}

// One equation solves for one unknown, so two variables are refused. With both operands known a
// string as the result is only a failed match, but when an operand has to be computed from it, the
// result must be a number. A list in third place is refused even with both operands known.
TEST(ArithmeticPrimitives, MalformedShapes) {
    values::expectCases({
        {DUVFPrimitiveAdd, "add(:x, :y, 5)", "status 12"},
        {DUVFPrimitiveAdd, "add(:x, :y, :z)", "status 12"},
        {DUVFPrimitiveAdd, "add(\"a\", 1, :x)", "status 12"},
        {DUVFPrimitiveAdd, "add(2, 3, [5])", "status 12"},
        {DUVFPrimitiveAdd, "add(2, :x, :y)", "status 12"},
        {DUVFPrimitiveAdd, "add(2, :x, \"5\")", "status 12"},
        {DUVFPrimitiveAdd, "add(:x, 3, \"5\")", "status 12"},
        {DUVFPrimitiveAdd, "add([1], 2, :x)", "status 12"},
        {DUVFPrimitiveAdd, "add(2, [1], :x)", "status 12"},
        {DUVFPrimitiveAdd, "add(2, 3)", "status 12"},
        {DUVFPrimitiveAdd, "add(1, 2, 3, 4)", "status 12"},
        {DUVFPrimitiveSub, "sub(a, 1, :x)", "status 12"},
        {DUVFPrimitiveIntDiv, "div.int(:x, :y, 1)", "status 12"},
    });
    // Without a results deque every shape is malformed.
    const std::pair<DUVTPrimitiveFunction, const char*> noDeque[] = {
        {DUVFPrimitiveAdd, "add(1, 2, :x)"}, {DUVFPrimitiveIntDiv, "div.int(:x, 3, 2)"},
        {DUVFPrimitiveMod, "mod(7, 3, :x)"}, {DUVFPrimitiveInv, "inv(1, :x)"},
        {DUVFPrimitiveSum, "sum(1, 2, :s)"}, {DUVFPrimitiveSim, "sim(1, 2, :s)"},
        {DUVFPrimitiveGreater, "gt(2, 1)"},
    };
    // gt is in the list because a relation needs the deque too, although it binds nothing.
    for (const auto& [function, text] : noDeque) {
        EXPECT_EQ(prim::callWithoutResults(function, text), kBUXStatusMalformed) << text;
    }
}

// The kinds of the computed numbers follow the typed arithmetic.
TEST(ArithmeticPrimitives, ResultKinds) {
    // Printed text cannot stand in for this check: a similarity of 1 prints without decimals
    // although its kind is real.
    struct KindCase {
        DUVTPrimitiveFunction function;
        const char* text;
        const char* variable;
        const char* kind;
    } cases[] = {
        {DUVFPrimitiveAdd, "add(2, 3, :x)", "x", "sint"},
        {DUVFPrimitiveAdd, "add(2u, 3u, :x)", "x", "uint"},
        {DUVFPrimitiveAdd, "add(2, 3u, :x)", "x", "uint"},
        {DUVFPrimitiveAdd, "add(-5, 3u, :x)", "x", "sint"},
        {DUVFPrimitiveAdd, "add(2, 0.5, :x)", "x", "real"},
        {DUVFPrimitiveDiv, "div(6, 2, :x)", "x", "sint"},
        {DUVFPrimitiveDiv, "div(6u, 2u, :x)", "x", "uint"},
        {DUVFPrimitiveDiv, "div(7, 2, :x)", "x", "real"},
        {DUVFPrimitiveMul, "mul(:x, 4, 10)", "x", "real"},
        {DUVFPrimitiveMul, "mul(:x, 4, 12)", "x", "sint"},
        {DUVFPrimitiveIntDiv, "div.int(7u, 2u, :x)", "x", "uint"},
        {DUVFPrimitiveIntDiv, "div.int(7.5, 2, :x)", "x", "sint"},
        {DUVFPrimitiveIntDiv, "div.int(:x, 3u, 2u)", "x", "uint"},
        {DUVFPrimitiveInv, "inv(3u, :x)", "x", "sint"},
        {DUVFPrimitiveSum, "sum(1u, 2u, :s)", "s", "uint"},
        {DUVFPrimitiveSum, "sum(a, b, :s)", "s", "sint"},
        {DUVFPrimitiveSim, "sim(2, 2, :s)", "s", "real"},
        {DUVFPrimitiveMod, "mod(7u, 3u, :x)", "x", "uint"},
        {DUVFPrimitiveMod, "mod(7, 0, :x)", "x", "real"},
    };
    // The kind depends on the values as well as on the operand kinds. 2 + 3u is unsigned, but -5 +
    // 3u is -2 and must be signed. 10 / 4 is real while 12 / 4 stays an integer, integer division
    // of 7.5 by 2 gives a signed 3, and NaN is always real.
    for (const KindCase& c : cases) {
        prim::Outcome out = prim::call(c.function, c.text);
        // A goal that was refused has no binding to inspect, so the test ends here instead of
        // going on to look one up.
        ASSERT_EQ(out.status, kBUXStatusOK) << c.text;
        EXPECT_EQ(values::kindOf(out, c.variable), c.kind) << c.text;
    }
}

TEST(ArithmeticPrimitives, BooleanOperands) {
    BUXCString* label = BUXCString::stringWithChars("inv");
    DUVCVariable* x = DUVCVariable::variableWithLabel(BUXCString::stringWithChars("x"));
    DUVCPredicate* goal = DUVCPredicate::predicateWithLabel_terms(
        label, DUVCList::listWithTerms(DUVCNumber::numberWithBool(true), x, nullptr));
    // The predicate is built from objects and handed over directly, without goal text. Inverting
    // true gives false, and the result keeps the boolean kind instead of turning into the number
    // -1.
    prim::Outcome out = prim::callWith(DUVFPrimitiveInv, goal);
    ASSERT_EQ(out.status, kBUXStatusOK);
    EXPECT_EQ(values::kindOf(out, "x"), "bool");
    EXPECT_FALSE(out.bound("x")->asNumber()->value()->bool_());
}

// A solving answer shares the predicate's known terms and never changes the predicate.
TEST(ArithmeticPrimitives, AnswersShareKnownTermsAndLeaveThePredicate) {
    prim::Outcome out = prim::call(DUVFPrimitiveAdd, "add(2, :x, 5)");
    ASSERT_EQ(out.count(), 1u);
    DUVCList* given = out.predicate->terms();
    DUVCList* answered = out.answer()->terms();
    // The answer has a list of its own, so filling in x = 3 leaves the variable in the given list.
    // The known terms are the same objects in both lists, so changing one in place would show in
    // the predicate and in the answer alike.
    EXPECT_NE(given, answered);
    EXPECT_EQ(answered->fetchAtIndex(0), given->fetchAtIndex(0));
    EXPECT_EQ(answered->fetchAtIndex(2), given->fetchAtIndex(2));
    EXPECT_TRUE(given->fetchAtIndex(1)->isVariable());
    EXPECT_EQ(prim::show(out.answer()->label()), "add");
}

}  // namespace
