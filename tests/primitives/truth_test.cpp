// Truth, logic, control and binding primitives: tables of (predicate, expected summary), the flag
// bits of the control primitives, and the not-implemented case of the binding primitives.
#include <gtest/gtest.h>

#include "primitives/primitive_support.h"
#include "reasoning/primitives/truth.h"
#include "reasoning/terms/atoms.h"

namespace {

// Each row is source text that prim::call parses and runs through one primitive; prim::summary
// then flattens the outcome to a string, which is compared whole. A summary is the truth value
// followed by any bindings in braces, or "status N" when the call is refused: "1 {x=true}" holds
// and binds x, "0" is an ordinary false answer. Tests that need the flag byte, the bare status, a
// bound term or printed output use the prim helpers directly instead of a table of these rows.
struct TruthCase {
    DUVTPrimitiveFunction function;
    const char* text;
    const char* expected;
};

// The checks are EXPECT, not ASSERT, so one wrong row does not hide the rows after it.
void runCases(const TruthCase* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        prim::Outcome out = prim::call(cases[i].function, cases[i].text);
        // Every table fails at this same source line, so the predicate text is what tells which
        // row went wrong.
        EXPECT_EQ(prim::summary(out), cases[i].expected) << cases[i].text;
    }
}

// With one number, true holds when it is not zero and false holds when it is zero; a variable is
// bound to the constant instead. Text satisfies neither: true("s") and false(s) both give 0, so
// the two are not opposites. With no terms or with two, the values are ignored: true(0, 0) is 1
// and false(0, 0) is 0.
TEST(TruthPrimitives, TrueFalseAndFuzz) {
    // The fuzz rows pin a clamp to the range 0 to 1: 0.25 passes through, 7 becomes 1 and -1
    // becomes 0. It takes exactly one number, so a variable or a second term is refused.
    const TruthCase cases[] = {
        {DUVFPrimitiveTrue, "true(:x)", "1 {x=true}"},
        {DUVFPrimitiveTrue, "true(0)", "0"},
        {DUVFPrimitiveTrue, "true(2.5)", "1"},
        {DUVFPrimitiveTrue, "true(\"s\")", "0"},
        {DUVFPrimitiveTrue, "true", "1"},
        {DUVFPrimitiveTrue, "true(1, 2)", "1"},
        {DUVFPrimitiveTrue, "true(0, 0)", "1"},
        {DUVFPrimitiveFalse, "false(:x)", "1 {x=false}"},
        {DUVFPrimitiveFalse, "false(0)", "1"},
        {DUVFPrimitiveFalse, "false(3)", "0"},
        {DUVFPrimitiveFalse, "false(s)", "0"},
        {DUVFPrimitiveFalse, "false", "0"},
        {DUVFPrimitiveFalse, "false(0, 0)", "0"},
        {DUVFPrimitiveFuzz, "fuzz(0.25)", "0.25"},
        {DUVFPrimitiveFuzz, "fuzz(7)", "1"},
        {DUVFPrimitiveFuzz, "fuzz(-1)", "0"},
        {DUVFPrimitiveFuzz, "fuzz(1)", "1"},
        {DUVFPrimitiveFuzz, "fuzz(1e300)", "1"},
        {DUVFPrimitiveFuzz, "fuzz(-1e300)", "0"},
        {DUVFPrimitiveFuzz, "fuzz(:x)", "status 12"},
        {DUVFPrimitiveFuzz, "fuzz(0.5, 0.5)", "status 12"},
        {DUVFPrimitiveFuzz, "fuzz", "status 12"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
}

// For and, or and xor the last term is the result: a variable is bound to it, a number is compared
// with it by truth, so boo.and(1, 2.5, 1) holds. Operands that are not numbers are skipped:
// boo.xor(1, s, 0, 1) reduces to 1 xor 0, which matches the final 1. With every operand skipped,
// and gives true while or gives false.
TEST(TruthPrimitives, BooleanLogic) {
    // The boo.not rows solve for a variable on either side, or check that two numbers have
    // opposite truth: (1, 0) holds, (1, 2) does not. The sides differ for symbols: boo.not(1, s)
    // is merely false, while boo.not(s, 1) is malformed.
    const TruthCase cases[] = {
        {DUVFPrimitiveBoolAND, "boo.and(1, 1, :r)", "1 {r=true}"},
        {DUVFPrimitiveBoolAND, "boo.and(1, 0, :r)", "1 {r=false}"},
        {DUVFPrimitiveBoolAND, "boo.and(1, \"s\", :r)", "1 {r=true}"},
        {DUVFPrimitiveBoolAND, "boo.and(\"s\", t, :r)", "1 {r=true}"},
        {DUVFPrimitiveBoolAND, "boo.and(1, 0, 1)", "0"},
        {DUVFPrimitiveBoolAND, "boo.and(1, 2.5, 1)", "1"},
        {DUVFPrimitiveBoolAND, "boo.and(1, 1, s)", "0"},
        {DUVFPrimitiveBoolAND, "boo.and(1, 1)", "status 12"},
        {DUVFPrimitiveBoolOR, "boo.or(0, 0, :r)", "1 {r=false}"},
        {DUVFPrimitiveBoolOR, "boo.or(0, 3, :r)", "1 {r=true}"},
        {DUVFPrimitiveBoolOR, "boo.or(s, 0, 0)", "1"},
        {DUVFPrimitiveBoolOR, "boo.or(s, t, :r)", "1 {r=false}"},
        {DUVFPrimitiveBoolXOR, "boo.xor(1, 1, 1, :r)", "1 {r=true}"},
        {DUVFPrimitiveBoolXOR, "boo.xor(1, 1, :r)", "1 {r=false}"},
        {DUVFPrimitiveBoolXOR, "boo.xor(1, s, 0, 1)", "1"},
        {DUVFPrimitiveBoolXOR, "boo.xor(1)", "status 12"},
        {DUVFPrimitiveBoolNOT, "boo.not(:x, 0)", "1 {x=true}"},
        {DUVFPrimitiveBoolNOT, "boo.not(1, :y)", "1 {y=false}"},
        {DUVFPrimitiveBoolNOT, "boo.not(1, 0)", "1"},
        {DUVFPrimitiveBoolNOT, "boo.not(1, 2)", "0"},
        {DUVFPrimitiveBoolNOT, "boo.not(1, s)", "0"},
        {DUVFPrimitiveBoolNOT, "boo.not(:x, s)", "status 12"},
        {DUVFPrimitiveBoolNOT, "boo.not(s, 1)", "status 12"},
        {DUVFPrimitiveBoolNOT, "boo.not(1)", "status 12"},
        {DUVFPrimitiveBoolNOT, "boo.not(1, 0, 1)", "status 12"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
}

// Plain set unifies its two terms in either order, and inside lists on both sides at once: [:x, 2]
// against [1, :y] gives x=1 and y=2. Different constants answer 0, whereas two bare variables give
// status 8, the not-implemented case.
TEST(TruthPrimitives, BindingOperands) {
    // In the conditional forms an unmet condition holds and binds nothing, so set.if(:x, :y, 0) is
    // 1 although the same operands with 1 give status 8. A met condition needs one variable among
    // the operands; set.if.not(5, 6, 0) is therefore malformed where set(5, 6) answers 0.
    const TruthCase cases[] = {
        {DUVFPrimitiveSet, "set(:x, 5)", "1 {x=5}"},
        {DUVFPrimitiveSet, "set(5, :x)", "1 {x=5}"},
        {DUVFPrimitiveSet, "set(:x, [a, :y])", "1 {x=[a, :y]}"},
        {DUVFPrimitiveSet, "set(5, 5)", "1"},
        {DUVFPrimitiveSet, "set(5, 6)", "0"},
        {DUVFPrimitiveSet, "set([:x, 2], [1, :y])", "1 {x=1, y=2}"},
        {DUVFPrimitiveSet, "set(:x, :y)", "status 8"},
        {DUVFPrimitiveSet, "set(5)", "status 12"},
        {DUVFPrimitiveSet, "set(5, :x, 1)", "status 12"},
        {DUVFPrimitiveSetIf, "set.if(:x, 5, 1)", "1 {x=5}"},
        {DUVFPrimitiveSetIf, "set.if(5, :x, 1)", "1 {x=5}"},
        {DUVFPrimitiveSetIf, "set.if(:x, 5, 0)", "1"},
        {DUVFPrimitiveSetIf, "set.if(:x, :y, 0)", "1"},
        {DUVFPrimitiveSetIf, "set.if(:x, :y, 1)", "status 8"},
        {DUVFPrimitiveSetIf, "set.if(:x, 5, yes)", "status 12"},
        {DUVFPrimitiveSetIf, "set.if(:x, 5)", "status 12"},
        // Condition met with both operands bound: kept malformed, as the binding form has no test.
        {DUVFPrimitiveSetIf, "set.if(5, 5, 1)", "status 12"},
        {DUVFPrimitiveSetIfNot, "set.if.not(:x, 5, 0)", "1 {x=5}"},
        {DUVFPrimitiveSetIfNot, "set.if.not(:x, 5, 1)", "1"},
        {DUVFPrimitiveSetIfNot, "set.if.not(:x, :y, 0)", "status 8"},
        {DUVFPrimitiveSetIfNot, "set.if.not(5, 6, 0)", "status 12"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
}

// The truth value cannot tell break(1) from break(0), as both hold; only the flag byte differs.
// break.not raises the same bit as break on the opposite condition, and hush raises its own
// whatever terms it is given.
TEST(TruthPrimitives, ControlSetsFlagBits) {
    struct FlagCase {
        DUVTPrimitiveFunction function;
        const char* text;
        // The whole byte expected after the call, so 0 means that no bit at all is set.
        uint8_t flags;
    } cases[] = {
        {DUVFPrimitiveBreak, "break(1)", kDUVPrimitiveBreak},
        {DUVFPrimitiveBreak, "break(0)", 0},
        {DUVFPrimitiveBreak, "break(0.5)", kDUVPrimitiveBreak},
        {DUVFPrimitiveBreakNot, "break.not(0)", kDUVPrimitiveBreak},
        {DUVFPrimitiveBreakNot, "break.not(1)", 0},
        {DUVFPrimitiveHush, "hush", kDUVPrimitiveHush},
        {DUVFPrimitiveHush, "hush(a, :b, 3)", kDUVPrimitiveHush},
    };
    for (const FlagCase& c : cases) {
        prim::Outcome out = prim::call(c.function, c.text);
        // Control primitives always hold, whatever they do to the flags.
        EXPECT_EQ(prim::summary(out), "1") << c.text;
        EXPECT_EQ(out.flags, c.flags) << c.text;
    }
    // Both break forms need exactly one term, and break refuses a symbol rather than treating it
    // as false.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveBreak, "break(s)")), "status 12");
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveBreak, "break(1, 1)")), "status 12");
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveBreakNot, "break.not")), "status 12");
}

TEST(TruthPrimitives, MissingResultsDeque) {
    // true, false and hush do nothing without a deque (hush still sets its bit); the others are
    // malformed.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveTrue, "true(1)"), kBUXStatusOK);
    // With a deque this call would answer 0; a false answer is still an OK status.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveFalse, "false(1)"), kBUXStatusOK);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveHush, "hush"), kBUXStatusOK);
    // From here on the predicates are well formed and would succeed with a deque, so the malformed
    // status can only come from its absence.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveFuzz, "fuzz(1)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveBoolAND, "boo.and(1, 1, 1)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveBoolNOT, "boo.not(1, 0)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveBreak, "break(1)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveSet, "set(:x, 1)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveSetIf, "set.if(:x, 1, 1)"), kBUXStatusMalformed);
}

// The summary shows just the text "true", so the bound term itself is inspected to pin its number
// kind.
TEST(TruthPrimitives, SolvedTermsAreBooleanNumbers) {
    // A computed boolean is a number of the boolean kind, like the constants true and false.
    prim::Outcome out = prim::call(DUVFPrimitiveBoolOR, "boo.or(0, 1, :r)");
    DUVBTerm* r = out.bound("r");
    // These two assertions stop the test before a null pointer is followed below.
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->asNumber(), nullptr);
    EXPECT_TRUE(r->asNumber()->value()->isBool());
    // The inputs are handed back as they were given.
    EXPECT_EQ(out.answer()->terms()->fetchAtIndex(0), out.predicate->terms()->fetchAtIndex(0));
}

// A refused call is not always reported: fuzz(:x) has the right number of terms and logs the wrong
// kind, while fuzz(1, 2) has the wrong number and stays silent.
TEST(TruthPrimitives, LogLines) {
    struct LogCase {
        DUVTPrimitiveFunction function;
        const char* text;
        const char* line;
    } cases[] = {
        {DUVFPrimitiveFuzz, "fuzz(:x)", "DUVFPrimitiveFuzz() - argument can only be a float\n"},
        {DUVFPrimitiveSet, "set(:x, :y)", "DUVFPrimitiveSet() call not implemented.\n"},
        {DUVFPrimitiveSetIf, "set.if(:x, :y, 1)", "DUVFPrimitiveSetIf() call not implemented.\n"},
        {DUVFPrimitiveSetIfNot, "set.if.not(:x, :y, 0)", "DUVFPrimitiveSetIfNot() call not implemented.\n"},
        {DUVFPrimitiveFuzz, "fuzz(1, 2)", ""},
        {DUVFPrimitiveSet, "set(1, 2, 3)", ""},
    };
    for (const LogCase& c : cases) {
        // Only the printed text matters here, so the outcome of the call is dropped.
        std::string output = prim::printed([&] { prim::call(c.function, c.text); });
        // An empty expected line means that nothing may be printed. It needs its own branch,
        // because searching for an empty string succeeds in any output.
        if (*c.line) {
            EXPECT_NE(output.find(c.line), std::string::npos) << c.text << ": " << output;
        } else {
            EXPECT_EQ(output, "") << c.text;
        }
    }
}

// NaN fails every ordered comparison, so a clamp written with plain comparisons could let it
// through; the answer must be 0.
TEST(TruthPrimitives, FuzzOfNotANumberIsFalse) {
    // The term is built directly from a real NaN, and the nullptr ends the variable-length list of
    // terms.
    DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(
        BUXCString::stringWithChars("fuzz"), DUVCList::listWithTerms(DUVCNumber::numberWithReal(NAN), nullptr));
    prim::Outcome out = prim::callWith(DUVFPrimitiveFuzz, predicate);
    EXPECT_EQ(out.status, kBUXStatusOK);
    // This also catches a NaN result, since NaN equals nothing.
    EXPECT_EQ(out.value(), 0.0f);
}

}  // namespace
