// Maths primitives: forward values, checks within the epsilon, the inverse solutions (ranges for
// the roundings), result kinds, and malformed shapes.
#include "primitives/values_support.h"
#include "reasoning/primitives/maths.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/variables.h"

namespace {

using values::Case;

TEST(MathsPrimitives, ExponentialsLogarithmsAndRoots) {
    // A row expects the truth value, then the bindings in braces. With the first term free the
    // inverse is solved, so mao.sqrt(:x, -2) squares -2 and gives 4. Operands outside a function's
    // domain are not refused: the logarithm of -1 binds NaN with a value of 1. Checks allow a
    // small difference: e differs from 2.718281828 by less than 1e-9 and passes, while 2.7 is off
    // by about 0.018 and fails.
    values::expectCases({
        {DUVFPrimitiveMathExp, "mao.exp(0, :y)", "1 {y=1}"},
        {DUVFPrimitiveMathExp, "mao.exp(:x, 1)", "1 {x=0}"},
        {DUVFPrimitiveMathExp, "mao.exp(1, 2.718281828)", "1"},
        {DUVFPrimitiveMathExp, "mao.exp(1, 2.7)", "0"},
        {DUVFPrimitiveMathLog, "mao.log(1, :y)", "1 {y=0}"},
        {DUVFPrimitiveMathLog, "mao.log(:x, 0)", "1 {x=1}"},
        {DUVFPrimitiveMathLog, "mao.log(0, :y)", "1 {y=-inf}"},
        {DUVFPrimitiveMathLog, "mao.log(-1, :y)", "1 {y=NaN}"},
        {DUVFPrimitiveMathLog10, "mao.log10(:x, 2)", "1 {x=100}"},
        {DUVFPrimitiveMathLog10, "mao.log10(1000, 3)", "1"},
        {DUVFPrimitiveMathLog10, "mao.log10(1000, :y)", "1 {y=3}"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(16, :y)", "1 {y=4}"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(2, 1.4142136)", "1"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(-4, :y)", "1 {y=NaN}"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(:x, -2)", "1 {x=4}"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(:x, 1.5)", "1 {x=2.250000}"},
        // NaN equals nothing, itself included.
        {DUVFPrimitiveMathSqrt, "mao.sqrt(-4, 0)", "0"},
    });
}

TEST(MathsPrimitives, Power) {
    // At most one of the three terms may be free. The exponent comes from logarithms, log 8 / log
    // 2 = 3, and the base from a root, 8 to the power 1/3 = 2. A base of 1 or an exponent of 0
    // always gives 1, so no unknown can reach 5, and it is bound to NaN instead of being refused.
    values::expectCases({
        {DUVFPrimitiveMathPow, "mao.pow(2, 10, :r)", "1 {r=1024}"},
        {DUVFPrimitiveMathPow, "mao.pow(2, 0.5, 1.4142136)", "1"},
        {DUVFPrimitiveMathPow, "mao.pow(2, 0.5, 1.415)", "0"},
        {DUVFPrimitiveMathPow, "mao.pow(2, :e, 8)", "1 {e=3}"},
        {DUVFPrimitiveMathPow, "mao.pow(:b, 3, 8)", "1 {b=2}"},
        {DUVFPrimitiveMathPow, "mao.pow(1, :e, 5)", "1 {e=NaN}"},
        {DUVFPrimitiveMathPow, "mao.pow(:b, 0, 5)", "1 {b=NaN}"},
        {DUVFPrimitiveMathPow, "mao.pow(2, :e, :r)", "status 12"},
        {DUVFPrimitiveMathPow, "mao.pow(:b, :e, 8)", "status 12"},
        {DUVFPrimitiveMathPow, "mao.pow(:b, 3, :r)", "status 12"},
        {DUVFPrimitiveMathPow, "mao.pow(2, 3, [8])", "status 12"},
        {DUVFPrimitiveMathPow, "mao.pow(2, x, 8)", "status 12"},
        {DUVFPrimitiveMathPow, "mao.pow(2, 3)", "status 12"},
    });
    // Both inverses are reals.
    EXPECT_EQ(values::kindOf(prim::call(DUVFPrimitiveMathPow, "mao.pow(2, :e, 8)"), "e"), "real");
    EXPECT_EQ(values::kindOf(prim::call(DUVFPrimitiveMathPow, "mao.pow(:b, 3, 8)"), "b"), "real");
    // The forward result is a real even from two integers. The text cannot show this, since a
    // whole real prints without decimals, as r=1024 does above.
    EXPECT_EQ(values::kindOf(prim::call(DUVFPrimitiveMathPow, "mao.pow(2, 3, :r)"), "r"), "real");
}

TEST(MathsPrimitives, MagnitudeAndSign) {
    // A zero takes its sign from its kind: the signed 0 gives -1 and 0u gives 1. The sign has no
    // inverse, as countless numbers share one, so a free first term is refused. The inverse of abs
    // also accepts a negative second term and still answers both signs.
    values::expectCases({
        {DUVFPrimitiveMathAbs, "mao.abs(-2, :y)", "1 {y=2}"},
        {DUVFPrimitiveMathAbs, "mao.abs(-2.5, :y)", "1 {y=2.500000}"},
        {DUVFPrimitiveMathAbs, "mao.abs(3, 3)", "1"},
        {DUVFPrimitiveMathAbs, "mao.abs(-3, -3)", "0"},
        // The inverse answers both signs, the negation first.
        {DUVFPrimitiveMathAbs, "mao.abs(:x, 3)", "1 {x=-3} | 1 {x=3}"},
        {DUVFPrimitiveMathAbs, "mao.abs(:x, -3)", "1 {x=3} | 1 {x=-3}"},
        {DUVFPrimitiveMathSign, "mao.sign(0, :s)", "1 {s=-1}"},
        {DUVFPrimitiveMathSign, "mao.sign(5, :s)", "1 {s=1}"},
        {DUVFPrimitiveMathSign, "mao.sign(-0.5, :s)", "1 {s=-1}"},
        {DUVFPrimitiveMathSign, "mao.sign(0u, :s)", "1 {s=1}"},
        {DUVFPrimitiveMathSign, "mao.sign(5, 1)", "1"},
        {DUVFPrimitiveMathSign, "mao.sign(5, -1)", "0"},
        {DUVFPrimitiveMathSign, "mao.sign(:x, 1)", "status 12"},
        {DUVFPrimitiveMathSign, "mao.sign(:x, :y)", "status 12"},
    });
    // Number kinds do not show in the printed text, so they have a table of their own. The result
    // usually keeps the operand's kind, as when 3u squared stays unsigned. The inverse of abs
    // turns 3u into a signed number, because -3 has no unsigned form, and the sign of a real is a
    // signed integer.
    struct KindCase {
        DUVTPrimitiveFunction function;
        const char* text;
        const char* variable;
        const char* kind;
    } kinds[] = {
        {DUVFPrimitiveMathAbs, "mao.abs(-2, :y)", "y", "sint"},
        {DUVFPrimitiveMathAbs, "mao.abs(-2.5, :y)", "y", "real"},
        {DUVFPrimitiveMathAbs, "mao.abs(2u, :y)", "y", "uint"},
        {DUVFPrimitiveMathAbs, "mao.abs(:x, 3u)", "x", "sint"},
        {DUVFPrimitiveMathSign, "mao.sign(5, :s)", "s", "sint"},
        {DUVFPrimitiveMathSign, "mao.sign(2.5, :s)", "s", "sint"},
        {DUVFPrimitiveMathSign, "mao.sign(0u, :s)", "s", "uint"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(:x, 3u)", "x", "uint"},
        {DUVFPrimitiveMathSqrt, "mao.sqrt(9, :y)", "y", "real"},
    };
    for (const KindCase& c : kinds) {
        // The goal text is added to the message so that a failure names its row.
        EXPECT_EQ(values::kindOf(prim::call(c.function, c.text), c.variable), c.kind) << c.text;
    }
}

// A boolean has no sign: the answer is false, never a missing term.
TEST(MathsPrimitives, SignOfABooleanIsFalse) {
    BUXCString* label = BUXCString::stringWithChars("mao.sign");
    DUVCVariable* s = DUVCVariable::variableWithLabel(BUXCString::stringWithChars("s"));
    DUVCNumber* yes = DUVCNumber::numberWithBool(true);
    prim::Outcome out = prim::callWith(DUVFPrimitiveMathSign,
                                       DUVCPredicate::predicateWithLabel_terms(label, DUVCList::listWithTerms(yes, s, nullptr)));
    // A bare 0 with no braces means that s was left unbound.
    EXPECT_EQ(prim::summary(out), "0");
    // This compares pointers: the false answer carries the goal's own list of terms, not a copy.
    EXPECT_EQ(out.answer()->terms(), out.predicate->terms());
    out = prim::callWith(DUVFPrimitiveMathSign,
                         DUVCPredicate::predicateWithLabel_terms(
                             label, DUVCList::listWithTerms(yes, DUVCNumber::numberWithSint(1), nullptr)));
    // Checking against 1 is false as well, so true is not treated as the number 1.
    EXPECT_EQ(prim::summary(out), "0");
}

TEST(MathsPrimitives, RoundingsAndTheirInverseRanges) {
    // Floor goes down, not towards zero, so -2.5 gives -3. Round takes halves away from zero: 2.5
    // gives 3 and -2.5 gives -3.
    values::expectCases({
        {DUVFPrimitiveMathFloor, "mao.floor(2.7, :y)", "1 {y=2}"},
        {DUVFPrimitiveMathFloor, "mao.floor(-2.5, :y)", "1 {y=-3}"},
        {DUVFPrimitiveMathFloor, "mao.floor(2, :y)", "1 {y=2}"},
        {DUVFPrimitiveMathCeil, "mao.ceil(2.1, 3)", "1"},
        {DUVFPrimitiveMathCeil, "mao.ceil(2.1, 2)", "0"},
        {DUVFPrimitiveMathRound, "mao.round(-2.5, :y)", "1 {y=-3}"},
        {DUVFPrimitiveMathRound, "mao.round(2.5, :y)", "1 {y=3}"},
        {DUVFPrimitiveMathRound, "mao.round(2.4, :y)", "1 {y=2}"},
    });
    // The inverses are ranges of reals (printing would round their bounds to six decimals). A
    // real result is brought to an integer first: floor for floor, ceiling for the others.
    struct RangeCase {
        DUVTPrimitiveFunction function;
        const char* text;
        // The bounds expected for x. For floor with a result of 2, x runs from 2 to just under 3,
        // and the gap is 1e-7: 2.9999999. A result of 2.4 is first brought down to 2 and so gives
        // the same range.
        double min, max;
    } ranges[] = {
        {DUVFPrimitiveMathFloor, "mao.floor(:x, 2)", 2, 2.9999999},
        {DUVFPrimitiveMathCeil, "mao.ceil(:x, 2)", 1.0000001, 1.9999999},
        {DUVFPrimitiveMathRound, "mao.round(:x, 2)", 1.500001, 2},
        {DUVFPrimitiveMathFloor, "mao.floor(:x, 2.4)", 2, 2.9999999},
        {DUVFPrimitiveMathCeil, "mao.ceil(:x, 2.4)", 2.0000001, 2.9999999},
        {DUVFPrimitiveMathRound, "mao.round(:x, 2.4)", 2.500001, 3},
        {DUVFPrimitiveMathFloor, "mao.floor(:x, -2)", -2, -1.0000001},
    };
    for (const RangeCase& c : ranges) {
        prim::Outcome out = prim::call(c.function, c.text);
        ASSERT_EQ(out.count(), 1u) << c.text;
        EXPECT_EQ(out.value(), 1.0f) << c.text;
        DUVBTerm* bound = out.bound("x");
        DUVCRange* range = bound ? bound->asRange() : nullptr;
        // Stops the test before the bounds are read if x is unbound or bound to something other
        // than a range.
        ASSERT_NE(range, nullptr) << c.text;
        // The tolerance is far smaller than the 1e-7 gap at the open end, so a bound that left the
        // gap out would fail.
        EXPECT_NEAR(range->min()->asNumber()->value()->real(), c.min, 1e-12) << c.text;
        EXPECT_NEAR(range->max()->asNumber()->value()->real(), c.max, 1e-12) << c.text;
    }
    // The forward value of a real is a signed integer; an integer operand is answered itself.
    prim::Outcome out = prim::call(DUVFPrimitiveMathFloor, "mao.floor(2.7, :y)");
    EXPECT_EQ(values::kindOf(out, "y"), "sint");
    out = prim::call(DUVFPrimitiveMathFloor, "mao.floor(2u, :y)");
    // Compares pointers: the second term of the answer is the very object given as the operand, so
    // 2u keeps its unsigned kind.
    EXPECT_EQ(out.answer()->terms()->fetchAtIndex(1), out.predicate->terms()->fetchAtIndex(0));
    // Values without a signed integer stay reals rather than wrap.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveMathCeil, "mao.ceil(1e300, :y)")), "1 {y=" +
              prim::show(prim::term("1e300")) + "}");
}

TEST(MathsPrimitives, InverseRangesFollowTheEpsilon) {
    // The epsilon is global and shared with the other tests in the process, so the old value is
    // kept and put back at the end.
    double saved = DUVKGlobals.mEpsilon;
    // If the new value is not accepted the test stops here. The checks below use EXPECT, so a
    // failure there still reaches the line that restores the epsilon.
    ASSERT_TRUE(DUVFGlobalsSetEpsilon(0.001));
    // The upper bound is 3 less the epsilon: 3 - 0.001 = 2.999.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveMathFloor, "mao.floor(:x, 2)")), "1 {x=<2|2.999000>}");
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveMathCeil, "mao.ceil(:x, 2)")), "1 {x=<1.001000|1.999000>}");
    DUVFGlobalsSetEpsilon(saved);
}

TEST(MathsPrimitives, SplittingIntoParts) {
    // Both parts carry the sign of the number, so -2.5 splits into -2 and -0.5, where floor would
    // give -3. With the number free the parts are added: 2 + 0.5 = 2.5, and 2 + 3 = 5. A part that
    // fails its check makes the value 0, yet the other is still bound, as i=2 shows for the wrong
    // fraction 0.4.
    values::expectCases({
        {DUVFPrimitiveMathModf, "mao.modf(-2.5, :i, :f)", "1 {i=-2, f=-0.500000}"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, :i, 0.5)", "1 {i=2}"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, :i, 0.4)", "0 {i=2}"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, 2, :f)", "1 {f=0.500000}"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, 2, 0.5)", "1"},
        {DUVFPrimitiveMathModf, "mao.modf(7, :i, :f)", "1 {i=7, f=0}"},
        {DUVFPrimitiveMathModf, "mao.modf(:x, 2, 0.5)", "1 {x=2.500000}"},
        {DUVFPrimitiveMathModf, "mao.modf(:x, 2, 3)", "1 {x=5}"},
        {DUVFPrimitiveMathModf, "mao.modf(:x, :i, 0.5)", "status 12"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, [2], :f)", "status 12"},
        {DUVFPrimitiveMathModf, "mao.modf(2.5, :i)", "status 12"},
    });
    // A failed check carries the computed parts.
    prim::Outcome out = prim::call(DUVFPrimitiveMathModf, "mao.modf(2.5, 3, :f)");
    EXPECT_EQ(out.value(), 0.0f);
    // The 3 that failed stays as the goal gave it, while the free :f is filled with the computed
    // 0.5.
    EXPECT_EQ(out.terms(), "[2.500000, 3, 0.500000]");
}

TEST(MathsPrimitives, MalformedShapes) {
    // These nine primitives take two terms and must refuse the same wrong shapes, so one set of
    // goals serves them all. They are called through their pointers, which is why the made-up
    // label mao.f will do for each.
    const DUVTPrimitiveFunction twoTerms[] = {
        DUVFPrimitiveMathExp,   DUVFPrimitiveMathLog,  DUVFPrimitiveMathLog10, DUVFPrimitiveMathSqrt,
        DUVFPrimitiveMathAbs,   DUVFPrimitiveMathSign, DUVFPrimitiveMathFloor, DUVFPrimitiveMathCeil,
        DUVFPrimitiveMathRound,
    };
    for (DUVTPrimitiveFunction function : twoTerms) {
        values::expectCases({
            {function, "mao.f(1, :y, :z)", "status 12"},
            {function, "mao.f(1)", "status 12"},
            {function, "mao.f(\"1\", :y)", "status 12"},
            {function, "mao.f(1, \"1\")", "status 12"},
            {function, "mao.f(:x, :y)", "status 12"},
            {function, "mao.f(:x, [1])", "status 12"},
            {function, "mao.f([1], 1)", "status 12"},
        });
        // The goal itself is well formed here; it is the lack of a results deque that makes the
        // call malformed.
        EXPECT_EQ(prim::callWithoutResults(function, "mao.f(1, :y)"), kBUXStatusMalformed);
    }
    // The two primitives with three terms have their wrong shapes in their own tests above, so
    // only the call without results is checked here.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveMathPow, "mao.pow(2, 3, :r)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveMathModf, "mao.modf(2.5, :i, :f)"), kBUXStatusMalformed);
}

}  // namespace
