// Typed arithmetic on number terms: the kind of each result and its value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "reasoning/terms/terms.h"
#include "reasoning/unify/arithmetic.h"
#include "term_text.h"

namespace {

using termtext::show;

// Parses short texts into number terms, runs the typed arithmetic functions on them and checks
// both the kind and the value of what comes back. Tables of cases go through n for the operands
// and typed for the result, so S 5 and U 5 count as different answers. Results too large for the
// integer kinds are read as raw reals after a check of their kind. Other tests compare pointers,
// to pin down when a function hands back its operand, a new term or null.
DUVCNumber* n(const char* text) { return termtext::term(text)->asNumber(); }

// Gives "none" for null, so a check on the kind of a missing result fails with a message instead
// of dereferencing null.
const char* kindName(DUVCNumber* number) {
    if (!number) return "none";
    switch (number->value()->type()) {
        case kBUXValueTypeBool: return "B";
        case kBUXValueTypeSint: return "S";
        case kBUXValueTypeUint: return "U";
        case kBUXValueTypeReal: return "R";
        default: return "?";
    }
}

// "S -2", "R NaN", "none".
std::string typed(DUVCNumber* number) {
    return number ? std::string(kindName(number)) + " " + show(number) : "none";
}

DUVCNumber* signedOf(int64_t v) { return DUVCNumber::numberWithSint(v); }

struct BinaryCase {
    DUVCNumber* (*op)(DUVCNumber*, DUVCNumber*);
    const char* opName;
    const char* left;
    const char* right;
    // In the form typed gives: a real prints with six decimals, as 1.500000, unless it is whole
    // like 5, which prints bare.
    const char* expected;
};

TEST(Arithmetic, BinaryOperationsGiveTheKindTheirOperandsCall) {
    // In sums, differences and products, mixed signed and unsigned operands give a signed result
    // if it is negative and an unsigned one otherwise: -5 + 3u is S -2, -3 + 3u is U 0. A boolean
    // takes the other operand's kind, so true - 3u wraps around. An exact integer quotient stays
    // an integer (6 / 3 is S 2), an inexact one turns real. div.int cuts toward zero and mod takes
    // the sign of the left operand. A zero divisor gives NaN, even for 1.0 / 0.0, which IEEE
    // division makes infinite.
    const BinaryCase cases[] = {
        {DUVFArithmeticAdd, "add", "-5", "3u", "S -2"},
        {DUVFArithmeticAdd, "add", "-3", "3u", "U 0"},
        {DUVFArithmeticAdd, "add", "2", "3u", "U 5"},
        {DUVFArithmeticAdd, "add", "3u", "-5", "S -2"},
        {DUVFArithmeticAdd, "add", "true", "4", "S 5"},
        {DUVFArithmeticAdd, "add", "true", "4u", "U 5"},
        {DUVFArithmeticAdd, "add", "1", "0.5", "R 1.500000"},
        {DUVFArithmeticAdd, "add", "0.5", "true", "R 1.500000"},
        {DUVFArithmeticAdd, "add", "9223372036854775807", "1", "S -9223372036854775808"},
        {DUVFArithmeticSub, "sub", "3u", "5u", "U 18446744073709551614"},
        {DUVFArithmeticSub, "sub", "3", "5u", "S -2"},
        {DUVFArithmeticSub, "sub", "3u", "5", "S -2"},
        {DUVFArithmeticSub, "sub", "true", "0.25", "R 0.750000"},
        {DUVFArithmeticSub, "sub", "true", "3u", "U 18446744073709551614"},
        {DUVFArithmeticMul, "mul", "-2", "3u", "S -6"},
        {DUVFArithmeticMul, "mul", "2", "3u", "U 6"},
        {DUVFArithmeticMul, "mul", "2.5", "2", "R 5"},
        {DUVFArithmeticDiv, "div", "7", "2", "R 3.500000"},
        {DUVFArithmeticDiv, "div", "6", "3", "S 2"},
        {DUVFArithmeticDiv, "div", "-6", "-2", "S 3"},
        {DUVFArithmeticDiv, "div", "6u", "3u", "U 2"},
        {DUVFArithmeticDiv, "div", "6u", "-3", "S -2"},
        {DUVFArithmeticDiv, "div", "6", "0", "R NaN"},
        {DUVFArithmeticDiv, "div", "6u", "0u", "R NaN"},
        {DUVFArithmeticDiv, "div", "1.0", "0.0", "R NaN"},
        {DUVFArithmeticDiv, "div", "7.5", "0", "R NaN"},
        {DUVFArithmeticDiv, "div", "5", "18446744073709551615u", "R 0"},
        {DUVFArithmeticIntDiv, "div.int", "7", "2", "S 3"},
        {DUVFArithmeticIntDiv, "div.int", "-7", "2", "S -3"},
        {DUVFArithmeticIntDiv, "div.int", "7.5", "2", "S 3"},
        {DUVFArithmeticIntDiv, "div.int", "7u", "2u", "U 3"},
        {DUVFArithmeticIntDiv, "div.int", "7u", "0.0", "R NaN"},
        {DUVFArithmeticIntDiv, "div.int", "7", "0u", "R NaN"},
        {DUVFArithmeticMod, "mod", "-7", "3", "S -1"},
        {DUVFArithmeticMod, "mod", "7.5", "2.0", "R 1.500000"},
        {DUVFArithmeticMod, "mod", "7", "3u", "U 1"},
        {DUVFArithmeticMod, "mod", "7u", "-3", "U 1"},
        {DUVFArithmeticMod, "mod", "-7", "3u", "S -1"},
        {DUVFArithmeticMod, "mod", "7", "0", "R NaN"},
        {DUVFArithmeticMod, "mod", "7u", "0u", "R NaN"},
        {DUVFArithmeticMod, "mod", "7.5", "0", "R NaN"},
        {DUVFArithmeticMod, "mod", "true", "2", "S 1"},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_EQ(typed(c.op(n(c.left), n(c.right))), c.expected) << c.left << " " << c.opName << " " << c.right;
    }
}

// Two booleans add as signed integers, so true + true is S 2. A false divisor counts as zero and
// gives NaN.
TEST(Arithmetic, BooleanOperandsReadAsZeroOrOneInTheOtherOperandsKind) {
    EXPECT_EQ(typed(DUVFArithmeticAdd(n("4"), n("true"))), "S 5");
    EXPECT_EQ(typed(DUVFArithmeticAdd(n("4u"), n("true"))), "U 5");
    EXPECT_EQ(typed(DUVFArithmeticAdd(n("true"), n("true"))), "S 2");
    EXPECT_EQ(typed(DUVFArithmeticDiv(n("true"), n("2"))), "R 0.500000");
    EXPECT_EQ(typed(DUVFArithmeticDiv(n("6"), n("true"))), "S 6");
    EXPECT_EQ(typed(DUVFArithmeticDiv(n("6"), n("false"))), "R NaN");
    EXPECT_EQ(typed(DUVFArithmeticMod(n("7"), n("false"))), "R NaN");
}

// The quotient is 2^63, one more than INT64_MAX, and C++ leaves both / and % undefined for this
// pair of int64_t operands, so the case must not reach plain integer division.
TEST(Arithmetic, TheMostNegativeSignedValueByMinusOneGivesTheRealResult) {
    DUVCNumber* min = signedOf(INT64_MIN);
    DUVCNumber* minusOne = signedOf(-1);
    DUVCNumber* quotient = DUVFArithmeticDiv(min, minusOne);
    ASSERT_STREQ(kindName(quotient), "R");
    EXPECT_EQ(quotient->value()->real(), 9223372036854775808.0);
    DUVCNumber* intQuotient = DUVFArithmeticIntDiv(min, minusOne);
    ASSERT_STREQ(kindName(intQuotient), "R");
    EXPECT_EQ(intQuotient->value()->real(), 9223372036854775808.0);
    // The remainder is mathematically 0, yet it too comes back as a real.
    DUVCNumber* remainder = DUVFArithmeticMod(min, minusOne);
    ASSERT_STREQ(kindName(remainder), "R");
    EXPECT_EQ(remainder->value()->real(), 0.0);
    // Other divisors of -1 stay integers.
    EXPECT_EQ(typed(DUVFArithmeticMod(n("5"), n("-1"))), "S 0");
    EXPECT_EQ(typed(DUVFArithmeticDiv(n("5"), n("-1"))), "S -5");
}

TEST(Arithmetic, OneOperandFunctions) {
    struct Case {
        DUVCNumber* (*op)(DUVCNumber*);
        const char* name;
        const char* operand;
        const char* expected;
    };
    // sign has no zero result: signed 0 gives -1 and unsigned 0 gives 1, while a boolean gives
    // null. floor, ceil and round turn these reals into signed integers, and round takes halves
    // away from zero, so -2.5 becomes -3.
    const Case cases[] = {
        {DUVFMathematicSign, "sign", "0", "S -1"},
        {DUVFMathematicSign, "sign", "-0.5", "S -1"},
        {DUVFMathematicSign, "sign", "3.5", "S 1"},
        {DUVFMathematicSign, "sign", "0u", "U 1"},
        {DUVFMathematicSign, "sign", "true", "none"},
        {DUVFMathematicAbs, "abs", "-3", "S 3"},
        {DUVFMathematicAbs, "abs", "-2.5", "R 2.500000"},
        {DUVFMathematicFloor, "floor", "2.7", "S 2"},
        {DUVFMathematicFloor, "floor", "-2.5", "S -3"},
        {DUVFMathematicCeil, "ceil", "-1.5", "S -1"},
        {DUVFMathematicRound, "round", "2.5", "S 3"},
        {DUVFMathematicRound, "round", "-2.5", "S -3"},
        {DUVFMathematicSqrt, "sqrt", "16", "R 4"},
        {DUVFMathematicSqrt, "sqrt", "-1", "R NaN"},
        {DUVFMathematicLog10, "log10", "1000u", "R 3"},
        {DUVFMathematicLog10Inv, "log10inv", "2", "R 100"},
        {DUVFMathematicExp, "exp", "0", "R 1"},
        {DUVFMathematicLog, "log", "1", "R 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(typed(c.op(n(c.operand))), c.expected) << c.name << " " << c.operand;
    EXPECT_TRUE(std::isinf(DUVFMathematicLog(n("0"))->value()->real()));
    // A whole value beyond the signed range keeps its real form rather than a wrapped integer.
    DUVCNumber* floor = DUVFMathematicFloor(n("1e30"));
    ASSERT_STREQ(kindName(floor), "R");
    EXPECT_EQ(floor->value()->real(), 1e30);
    // Halving 1e30 leaves 5e29, still above INT64_MAX (about 9.2e18), so whole-number division
    // gives a real too.
    DUVCNumber* quotient = DUVFArithmeticIntDiv(n("1e30"), n("2"));
    ASSERT_STREQ(kindName(quotient), "R");
    EXPECT_EQ(quotient->value()->real(), 5e29);
    DUVCNumber* rounded = DUVFMathematicRound(DUVCNumber::numberWithReal(NAN));
    EXPECT_EQ(typed(rounded), "R NaN");
    EXPECT_EQ(typed(DUVFMathematicPow(n("2"), n("10u"))), "R 1024");
}

TEST(Arithmetic, FunctionsThatChangeNothingGiveTheTermItself) {
    for (const char* text : {"7u", "3", "0", "true"}) {
        DUVCNumber* number = n(text);
        EXPECT_EQ(DUVFMathematicAbs(number), number) << text;
    }
    for (const char* text : {"5", "5u", "true"}) {
        DUVCNumber* number = n(text);
        EXPECT_EQ(DUVFMathematicFloor(number), number) << text;
        EXPECT_EQ(DUVFMathematicCeil(number), number) << text;
        EXPECT_EQ(DUVFMathematicRound(number), number) << text;
    }
    EXPECT_EQ(DUVFMathematicAbs(nullptr), nullptr);
    EXPECT_EQ(DUVFMathematicSign(nullptr), nullptr);
    EXPECT_EQ(DUVFMathematicFloor(nullptr), nullptr);
    EXPECT_EQ(DUVFArithmeticInv(nullptr, false), nullptr);
    EXPECT_EQ(DUVFArithmeticAdd(nullptr, n("1")), nullptr);
    EXPECT_EQ(DUVFArithmeticMod(n("1"), nullptr), nullptr);
    // Starts non-null, so that the null check below shows Modf clearing it for a null operand.
    DUVCNumber* integral = n("9");
    EXPECT_EQ(DUVFMathematicModf(nullptr, &integral), nullptr);
    EXPECT_EQ(integral, nullptr);
    // The magnitude of the most negative signed value has no signed form.
    EXPECT_EQ(typed(DUVFMathematicAbs(signedOf(INT64_MIN))), "U 9223372036854775808");
}

// The fraction is returned and the whole part comes through the pointer, both cut toward zero:
// -3.75 splits into -3 and -0.75, where floor would give -4 and 0.25. A signed 4 still yields a
// real fraction beside its signed whole part.
TEST(Arithmetic, ModfSplitsWithTheSignOfTheValue) {
    DUVCNumber* integral = nullptr;
    EXPECT_EQ(typed(DUVFMathematicModf(n("3.75"), &integral)), "R 0.750000");
    EXPECT_EQ(typed(integral), "S 3");
    EXPECT_EQ(typed(DUVFMathematicModf(n("-3.75"), &integral)), "R -0.750000");
    EXPECT_EQ(typed(integral), "S -3");
    EXPECT_EQ(typed(DUVFMathematicModf(n("4"), &integral)), "R 0");
    EXPECT_EQ(typed(integral), "S 4");
}

TEST(Arithmetic, NegationNewOrInPlace) {
    struct Case {
        const char* operand;
        const char* expected;
    };
    // Booleans are inverted logically, and 5u becomes signed, since an unsigned number cannot hold
    // -5.
    const Case cases[] = {{"5", "S -5"}, {"5u", "S -5"}, {"2.5", "R -2.500000"}, {"true", "B false"}, {"false", "B true"}};
    for (const Case& c : cases) {
        DUVCNumber* given = n(c.operand);
        // Recorded before either call, to show that the call with false leaves the operand as it
        // was.
        std::string before = typed(given);
        DUVCNumber* fresh = DUVFArithmeticInv(given, false);
        EXPECT_NE(fresh, given) << c.operand;
        EXPECT_EQ(typed(fresh), c.expected) << c.operand;
        EXPECT_EQ(typed(given), before) << c.operand;
        // Has to come after the checks on the untouched operand, because this call rewrites the
        // term itself, kind included: 5u turns into S -5 in place.
        DUVCNumber* changed = DUVFArithmeticInv(given, true);
        EXPECT_EQ(changed, given) << c.operand;
        EXPECT_EQ(typed(changed), c.expected) << c.operand;
    }
    // 2^63 does not fit the signed range, so negation wraps back to the same value, whereas abs
    // moves to the unsigned kind for it.
    EXPECT_EQ(typed(DUVFArithmeticInv(signedOf(INT64_MIN), false)), "S -9223372036854775808");
}

}  // namespace
